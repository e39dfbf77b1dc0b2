/*
 * Compares whole results of msgformat::Format, so both the text put in for a placeholder and the
 * text around it are pinned. Point brings its text through an AppendText overload and Failure
 * through a message() member, next to built-in strings and integers. Wrong argument counts are
 * expected to leave a mark in the text, not to throw.
 */
#include "msgformat/msgformat.hpp"

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace {

struct Point {
  int x, y;
};
// Format finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Point.
void AppendText(std::string& out, const Point& p) {
  out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
}

struct Failure {
  std::string text;
  std::string message() const { return text; }
};

TEST(Format, PlaceholdersPutInTheirArguments) {
  using msgformat::Format;
  EXPECT_EQ(Format("a %s b", "x"), "a x b");
  EXPECT_EQ(Format("%s|%v|%w", std::string("one"), std::string_view("two"), "three"),
            "one|two|three");
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 doesn't fit a
  // signed type before the minus applies.
  EXPECT_EQ(Format("%d %d %v", -42, 7u, std::int64_t{-9223372036854775807 - 1}),
            "-42 7 -9223372036854775808");
  EXPECT_EQ(Format("at %s", Point{1, 2}), "at (1,2)");
  EXPECT_EQ(Format("failed: %v", Failure{"boom"}), "failed: boom");
  EXPECT_EQ(Format("%v", boost::system::error_code(ENOENT, boost::system::generic_category())),
            "No such file or directory");
  EXPECT_EQ(Format("100%% done"), "100% done");
  EXPECT_EQ(Format("no placeholders"), "no placeholders");
}

TEST(Format, ArgumentsAreNeverReadAsFormats) {
  EXPECT_EQ(msgformat::Format("Name: %s  Image: %s", "we%ird%s", "%d%v"),
            "Name: we%ird%s  Image: %d%v");
}

// Bytes above 0x7f stay as they are in valid UTF-8 (c3 a9), but a stray ff is escaped.
TEST(Format, QuotedTextEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(msgformat::Format("%q", c.in), c.out) << c.in;
}

TEST(Format, MismatchedArgumentsAreShownNotCrashed) {
  EXPECT_EQ(msgformat::Format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(msgformat::Format("x", 1), "x%!(EXTRA 1)");
  EXPECT_EQ(msgformat::Format("trailing %"), "trailing %!(NOVERB)");
}

}  // namespace
