/*
 * Checks the string escaper in three ways: a table pairs exact inputs with exact outputs, and two
 * loops feed it generated strings and read the result back with Boost.JSON. The first loop uses
 * arbitrary bytes and asks only that the output parses and holds no character that needs escaping
 * in HTML. The second uses valid UTF-8 and asks for the very same text back. The table pins the
 * spelling of each escape, which the loops cannot see, since a parser accepts several spellings.
 */
#include "jsontext/jsontext.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "jsontext/testing.hpp"

namespace {

using namespace std::string_literals;

std::string jsonString(std::string_view s) {
  std::string out;
  jsontext::AppendString(out, s);
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string_view escaped;  // without the quotes
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

class AppendString : public testing::TestWithParam<Case> {};

TEST_P(AppendString, Escapes) {
  EXPECT_EQ(jsonString(GetParam().input), "\"" + std::string(GetParam().escaped) + "\"");
}

const Case kCases[] = {
    {"Empty", "", ""},
    {"PlainAscii", "node-1 web_01.example", "node-1 web_01.example"},
    {"QuoteAndBackslash", R"(a"b\c)", R"(a\"b\\c)"},
    {"ShortControlEscapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
    {"OtherControls", "\x00\x01\x07\x0B\x0E\x1B\x1F"s,
     R"(\u0000\u0001\u0007\u000b\u000e\u001b\u001f)"},
    {"HtmlCharacters", "<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
    {"DelAndSlashPassThrough", "\x7F/", "\x7F/"},
    {"LineAndParagraphSeparators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
    {"NeighboursOfSeparators", "\u2027\u202A", "\u2027\u202A"},
    {"ValidMultiByte", "h\u00E9\u20AC\U0001F600\uFFFF\U0010FFFF",
     "h\u00E9\u20AC\U0001F600\uFFFF\U0010FFFF"},
    {"SmallestOfEachLength", "\u0080\u0800\U00010000", "\u0080\u0800\U00010000"},
    {"SpecialsInsideLongRuns", "abcdefgh<abcdefg&abcdefghi\"abcdefgh>abcdefgh\\abcdefghi",
     R"(abcdefgh\u003cabcdefg\u0026abcdefghi\"abcdefgh\u003eabcdefgh\\abcdefghi)"},
    {"ControlsAndUtf8InsideLongRuns",
     "abcdefg\x01"
     "abcdefgh\u00E9bcdefgh\x80"
     "abcdefgh\u2028abcdefgh\x7F",
     "abcdefg\\u0001abcdefgh\u00E9bcdefgh\\ufffdabcdefgh\\u2028abcdefgh\x7F"},
    {"LoneContinuationByte", "a\x80z", R"(a\ufffdz)"},
    {"ContinuationBytesRun", "\x80\xBF\xBF", R"(\ufffd\ufffd\ufffd)"},
    {"TruncatedTwoByteAtEnd", "a\xC3", R"(a\ufffd)"},
    {"TruncatedThreeByteBeforeAscii", "\xE2\x82z", R"(\ufffd\ufffdz)"},
    {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)"},
    {"LeadByteBeforeLeadByte", "\xC3\xC3\xA9", "\\ufffd\u00E9"},
    {"OverlongTwoByte", "\xC0\xAF\xC1\xBF", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"OverlongThreeByte", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"HighSurrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
    {"LowSurrogate", "\xED\xBF\xBF", R"(\ufffd\ufffd\ufffd)"},
    {"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"AboveMaximumCodePoint", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"LeadBytesNeverValid", "\xF5\x80\x80\x80\xFE\xFF", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
    {"InvalidAmidValidText", "na\xEFme-\u00E9\xFF<1>", "na\\ufffdme-\u00E9\\ufffd\\u003c1\\u003e"},
    {"BrokenSeparator", "\xE2\x80", R"(\ufffd\ufffd)"},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AppendString, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(AppendStringTest, AppendsAfterExistingText) {
  std::string out = "{\"Hostname\":";
  jsontext::AppendString(out, "a<b");
  EXPECT_EQ(out, R"({"Hostname":"a\u003cb")");
}

// Bytes drawn so that ASCII, every escape, UTF-8 lead and continuation bytes
// and the separators' leading bytes all turn up often.
std::string randomBytes(std::mt19937& rng) {
  static constexpr unsigned char kInteresting[] = {0x00, 0x1F, '"',  '\\', '<',  '>',  '&',
                                                   0x7F, 0x80, 0xA8, 0xBF, 0xC0, 0xC2, 0xE2,
                                                   0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> anyByte(0, 255);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> interesting(0, std::size(kInteresting) - 1);
  std::string s(length(rng), '\0');
  for (char& c : s) {
    // One byte in four comes from the table; the others are uniform over all 256 values.
    c = static_cast<char>(pick(rng) == 0 ? kInteresting[interesting(rng)] : anyByte(rng));
  }
  return s;
}

// Does not reject surrogates or values above 0x10FFFF, so the caller must pass valid code points.
// For 0x2028 the three-byte branch gives E2, 80, A8.
void appendUtf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Valid UTF-8 from code points of every encoded length, separators included.
std::string randomText(std::mt19937& rng) {
  // Inclusive bounds. The gap from 0xD800 to 0xDFFF leaves out the surrogates, which UTF-8 cannot
  // encode. The last pair overlaps the third so that the separators come up in about one pick of
  // six.
  static constexpr std::uint32_t kRanges[][2] = {{0x00, 0x7F},        {0x80, 0x7FF},
                                                 {0x800, 0xD7FF},     {0xE000, 0xFFFF},
                                                 {0x10000, 0x10FFFF}, {0x2028, 0x2029}};
  std::uniform_int_distribution<int> length(0, 30);
  std::uniform_int_distribution<std::size_t> range(0, std::size(kRanges) - 1);
  std::string s;
  for (int n = length(rng); n > 0; --n) {
    const auto& r = kRanges[range(rng)];
    appendUtf8(s, std::uniform_int_distribution<std::uint32_t>(r[0], r[1])(rng));
  }
  return s;
}

boost::json::value parse(const std::string& text) {
  std::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // ASSERT_FALSE would not compile in a function that returns a value. After a failed parse the
  // value is null, so the callers' is_string() assertions end the test.
  EXPECT_FALSE(ec) << ec.message() << " in " << text;
  return v;
}

TEST(AppendStringTest, AnyBytesGiveJsonSafeInHtml) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    const std::string input = randomBytes(rng);
    const std::string out = jsonString(input);
    ASSERT_TRUE(parse(out).is_string()) << out;
    // Drops the surrounding quotes; for empty input the output is just the two quotes and the loop
    // has nothing to check.
    for (const char c : out.substr(1, out.size() - 2)) {
      // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
      // 0x20.
      const auto b = static_cast<unsigned char>(c);
      ASSERT_TRUE(b >= 0x20 && c != '<' && c != '>' && c != '&') << out;
    }
    // The raw UTF-8 forms of U+2028 and U+2029 must not appear, even when random bytes happen to
    // spell them.
    ASSERT_EQ(out.find("\xE2\x80\xA8"), std::string::npos) << out;
    ASSERT_EQ(out.find("\xE2\x80\xA9"), std::string::npos) << out;
  }
}

TEST(AppendStringTest, ValidTextRoundTrips) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const std::string input = randomText(rng);
    const boost::json::value v = parse(jsonString(input));
    ASSERT_TRUE(v.is_string());
    // Compares by length, so text containing U+0000 is checked to its end.
    ASSERT_EQ(std::string_view(v.get_string()), input);
  }
}

}  // namespace
