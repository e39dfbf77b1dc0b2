#include "httpmsg/whitespace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    const char* name;
    std::string given;
    std::string kept;
  } cases[] = {
      {"ASCII blanks and line ends", " \t\n\v\f\r1.45\r\n ", "1.45"},
      {"two-byte: U+0085, U+00A0", "\xc2\x85\xc2\xa0x\xc2\xa0\xc2\x85", "x"},
      {"three-byte: U+1680, U+2000, U+200A, U+2028, U+2029",
       "\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},
      {"three-byte: U+202F, U+205F, U+3000", "\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"inside stays",
       "\xe3\x80\x80"
       "a\xc2\xa0"
       "b\xe3\x80\x80",
       "a\xc2\xa0"
       "b"},
      {"only white space", "\xc2\xa0 \xe3\x80\x80", ""},
      // Look-alikes that are no white space: U+200B, U+FEFF, U+180E.
      {"zero-width characters", "\xe2\x80\x8bx\xef\xbb\xbf\xe1\xa0\x8e",
       "\xe2\x80\x8bx\xef\xbb\xbf\xe1\xa0\x8e"},
      // Not UTF-8: a lone continuation byte, a cut sequence, overlong forms
      // of a blank (two and three bytes).
      {"a lone A0", "\xa0x\xa0", "\xa0x\xa0"},
      {"a cut U+3000", "\xe3\x80x\xe3\x80", "\xe3\x80x\xe3\x80"},
      {"overlong blanks", "\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},
      {"a cut sequence before white space", "x\xe3\xc2\xa0", "x\xe3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpmsg::TrimWhiteSpace(c.given), c.kept) << c.name;
  }
}

TEST(TrimAsciiSpace, TrimsAsciiWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(httpmsg::TrimAsciiSpace(" \t\n\v\f\ra b\r\n "), "a b");
  EXPECT_EQ(httpmsg::TrimAsciiSpace(" \t\r\n"), "");
  EXPECT_EQ(httpmsg::TrimAsciiSpace(""), "");
  // Unicode's other white space is no ASCII space.
  EXPECT_EQ(httpmsg::TrimAsciiSpace("\xc2\xa0x\xc2\x85"), "\xc2\xa0x\xc2\x85");
}

}  // namespace
