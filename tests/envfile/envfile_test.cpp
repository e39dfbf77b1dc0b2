/*
 * Table-driven checks of the parser, then checks of the loader and of applying entries to the
 * process environment. The parser tests hand rows of text and expected entries to one helper that
 * compares whole results; rejected texts are checked only for an empty optional. LoadEnvFile takes
 * no path, so its tests run in a fixture that moves the process into a temporary directory and
 * writes a file named .env there. Working directory and environ belong to the whole process, so
 * these tests cannot share it with others running at the same moment.
 */
#include "envfile/envfile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// POSIX has the program declare environ itself. TearDown walks it, and the last test swaps it for
// an array of its own.
extern char** environ;

namespace {

using envfile::Entries;
using namespace std::string_literals;

struct ParseCase {
  // A std::string rather than a C string, so that a row with the s suffix can hold a NUL byte
  // inside the file.
  std::string text;
  Entries expected;
};

// Control and non-ASCII bytes made visible, so that a failing case can be found.
std::string visible(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // Where char is signed, byte 0xFF would be -1 and %02X would print FFFFFFFF; as unsigned char
    // it prints FF.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void expectParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE("file: " + visible(c.text));
    const std::optional<Entries> got = envfile::ParseEnvText(c.text);
    // Stops at the first rejected row, because the next line dereferences the optional. A row with
    // wrong entries is only recorded, and the loop goes on.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

// Each row a file of its own; the expected entries in the order keys first appear.
TEST(ParseEnvText, AcceptedForms) {
  // Some rows fix rules that are easy to break. In "KEY=a # b # c" only the last " #" starts the
  // note, so the value is "a # b". Inside double quotes \n becomes a line feed, but \t just loses
  // its backslash: "tab\there" gives "tabthere". A reference name ends before a lower-case letter,
  // so $BASEdata is $BASE followed by "data". References see only what stands earlier in the file:
  // "A=$B\nB=1" leaves A empty, and "A=1\nA=${A}2" gives 12.
  const std::vector<ParseCase> cases = {
      {"KEY=value", {{"KEY", "value"}}},
      {"KEY = value", {{"KEY", "value"}}},
      {"KEY: value", {{"KEY", "value"}}},
      {"  KEY=value", {{"KEY", "value"}}},
      {"export KEY=value", {{"KEY", "value"}}},
      {"exportKEY=value", {{"exportKEY", "value"}}},
      {"KEY=", {{"KEY", ""}}},
      {"KEY=  spaced value  ", {{"KEY", "spaced value"}}},
      {"KEY=a # note", {{"KEY", "a"}}},
      {"KEY=a#b", {{"KEY", "a#b"}}},
      {"KEY=a # b # c", {{"KEY", "a # b"}}},
      {"KEY= # note", {{"KEY", "# note"}}},
      {"KEY='a # b'", {{"KEY", "a # b"}}},
      {R"(KEY="a # b" # note)", {{"KEY", "a # b"}}},
      {R"(KEY="")", {{"KEY", ""}}},
      {R"(KEY="  padded  ")", {{"KEY", "  padded  "}}},
      {R"(KEY="line1\nline2")", {{"KEY", "line1\nline2"}}},
      {"KEY=\"first\nsecond\"", {{"KEY", "first\nsecond"}}},
      {R"(KEY="say \"hi\" now")", {{"KEY", R"(say "hi" now)"}}},
      {R"(KEY="tab\there")", {{"KEY", "tabthere"}}},
      {R"(KEY="C:\\dir")", {{"KEY", R"(C:\dir)"}}},
      {R"(KEY="a\\nb")", {{"KEY", R"(a\nb)"}}},
      {R"(KEY=C:\dir)", {{"KEY", R"(C:\dir)"}}},
      {R"(KEY=a\nb)", {{"KEY", R"(a\nb)"}}},
      {R"(KEY='it\'s')", {{"KEY", R"(it\'s)"}}},
      {R"(KEY='$OTHER\n')", {{"KEY", R"($OTHER\n)"}}},
      {"BASE=/srv\nDIR=$BASE/data", {{"BASE", "/srv"}, {"DIR", "/srv/data"}}},
      {"BASE=/srv\nDIR=${BASE}data", {{"BASE", "/srv"}, {"DIR", "/srvdata"}}},
      {"BASE=/srv\nDIR=$BASEdata", {{"BASE", "/srv"}, {"DIR", "/srvdata"}}},
      {"BASE=/srv\nDIR=\"$BASE/x\"", {{"BASE", "/srv"}, {"DIR", "/srv/x"}}},
      {"BASE=/srv\nDIR='$BASE/x'", {{"BASE", "/srv"}, {"DIR", "$BASE/x"}}},
      {"BASE=/srv\nDIR=${BASE", {{"BASE", "/srv"}, {"DIR", "/srv"}}},
      {"BASE=/srv\nDIR=$BASE}x", {{"BASE", "/srv"}, {"DIR", "/srvx"}}},
      {"BASE=/srv\nDIR=\\$BASE", {{"BASE", "/srv"}, {"DIR", "$BASE"}}},
      {"DIR=$base", {{"DIR", "$base"}}},
      {"DIR=$UNDEFINED/x", {{"DIR", "/x"}}},
      {"LIST=$LIST:/opt/bin", {{"LIST", ":/opt/bin"}}},
      {"A=$B\nB=1", {{"A", ""}, {"B", "1"}}},
      {"A=1\nA=${A}2", {{"A", "12"}}},
      {"A=1\nA=2", {{"A", "2"}}},
      {R"(A="1" B=2)", {{"A", "1"}, {"B", "2"}}},
      {"A=1 B=2", {{"A", "1 B=2"}}},
      {"MY KEY=1", {{"MY KEY", "1"}}},
      {"my.key=1", {{"my.key", "1"}}},
      {"A:B=C", {{"A", "B=C"}}},
      {"KEY=value\r\n", {{"KEY", "value"}}},
  };
  expectParses(cases);
}

TEST(ParseEnvText, EdgesThatLoad) {
  // Replacement example: in "A=a\xE2\x82_" the cut-off sequence has two bytes, and each becomes EF
  // BF BD, while the complete E2 82 AC further down stays as it is. Some literals are split in two
  // because a hex escape takes every hex digit after it: "\xA0B" would be read as one escape, not
  // as byte 0xA0 and the letter B.
  const std::vector<ParseCase> cases = {
      {"", {}},
      {"\n\n# comment\n   # indented comment\n\n", {}},
      {"# comment without a line feed", {}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      // A last line without a separator is the empty key, which is never set.
      {"A=1\nKEY", {{"A", "1"}, {"", "KEY"}}},
      {"export", {{"", "export"}}},
      {"export=1", {{"export", "1"}}},
      {R"(A="1"b)", {{"A", "1"}, {"", "b"}}},
      {"A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"A=x\0y\nB=2"s, {{"A", "x\0y"s}, {"B", "2"}}},
      // Invalid UTF-8: replaced byte by byte when unquoted, kept when quoted.
      {"A=\xFF", {{"A", "\xEF\xBF\xBD"}}},
      {"A=a\xE2\x82_", {{"A", "a\xEF\xBF\xBD\xEF\xBF\xBD_"}}},
      {"A=\"\xFF\"", {{"A", "\xFF"}}},
      {"A='\xFF'", {{"A", "\xFF"}}},
      {"A=\xE2\x82\xAC", {{"A", "\xE2\x82\xAC"}}},
      {R"(A="a\rb")", {{"A", "a\rb"}}},
      {"A=\"a\\\nb\"", {{"A", "a\nb"}}},
      {"A=$$", {{"A", "$$"}}},
      {"B=1\nA=\\${B}", {{"B", "1"}, {"A", "${B}"}}},
      {"B=1\nA=\"\\$B\"", {{"B", "1"}, {"A", "$B"}}},
      // "$(" opens a reference like "${"; the ")" is not part of it.
      {"B=x\nA=$(B)", {{"B", "x"}, {"A", "x)"}}},
      {"A=$(b)", {{"A", "$(b)"}}},
      {"B=x\nA=\\$(B)", {{"B", "x"}, {"A", "$(B)"}}},
      // Content that ends with an escaped quote keeps it.
      {R"(A="a\"")", {{"A", R"(a")"}}},
      {R"(A='a\'')", {{"A", R"(a\')"}}},
      // Blanks: vertical tab, form feed, U+0085 and U+00A0; U+3000 is white
      // space between statements but not a blank inside a value.
      {"A=\v\fx\f\v", {{"A", "x"}}},
      {"A=\xC2\x85x\xC2\xA0", {{"A", "x"}}},
      {"A=x\xC2\xA0# note", {{"A", "x"}}},
      {"A=x\xE3\x80\x80", {{"A", "x\xE3\x80\x80"}}},
      {"\xE2\x80\xA8"
       "A=1\n\xE3\x80\x80"
       "B=2",
       {{"A", "1"}, {"B", "2"}}},
      // Key bytes are judged one by one: a Latin-1 letter or number byte and the
      // single bytes 0x85 and 0xA0 are accepted; a trailing U+00A0 is trimmed.
      {"\xE9T\xE9=1", {{"\xE9T\xE9", "1"}}},
      {"\xB2\xBD=1", {{"\xB2\xBD", "1"}}},
      {"A\xA0"
       "B\x85=1",
       {{"A\xA0"
         "B\x85",
         "1"}}},
      {"A\xC2\xA0=1", {{"A", "1"}}},
      {"export\tA=1", {{"A", "1"}}},
  };
  expectParses(cases);
}

TEST(ParseEnvText, FilesThatFail) {
  // Several rows are near twins of texts that load. "KEY" as the last line loads, but fails once a
  // line feed follows; "export" loads, "export " does not. A quote after a backslash does not
  // close the value, not even after a doubled one, so "a\\" counts as open. Key bytes are judged
  // singly: 0xE9 alone is a Latin-1 letter, but the UTF-8 form C3 A9 fails because 0xA9 is a sign,
  // not a letter.
  const std::vector<std::string> cases = {
      "MY-KEY=1",     "KEY/x=1",       "$KEY=1",        "\"KEY\"=1",
      "KEY\n",        "A=1\nKEY\nB=2", "KEY=\"open",    "KEY='open",
      R"(KEY="a\\")", R"(KEY='a\')",   "A=\"1\"b\nB=2", "\xEF\xBB\xBFKEY=1",
      "export ",      "export \t ",    "\xC3\xA9=1",    "\xD7=1",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("file: " + visible(text));
    EXPECT_FALSE(envfile::ParseEnvText(text).has_value());
  }
}

// TearDown finds variables by this prefix alone. A test that sets a name without it would leak
// that variable into the tests after it.
constexpr std::string_view kPrefix = "ENVFILE_T_";

// Runs each test in a fresh temporary working directory and removes every
// ENVFILE_T_ variable afterwards, whoever set it.
class LoadEnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before anything can fail: GoogleTest calls TearDown even after a fatal failure here,
    // and TearDown goes back to this directory.
    savedCwd_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "envfile_test.XXXXXX").string();
    // mkdtemp overwrites the six X in place, which is why the template is a mutable string and
    // becomes the directory's name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    // Leave the directory before deleting it; otherwise the process would be left in a working
    // directory that no longer exists.
    std::filesystem::current_path(savedCwd_);
    std::filesystem::remove_all(dir_);
    // Names are copied first and unset in a second loop, since unsetenv moves the entries of
    // environ and a walk under way would skip some. "ENVFILE_T_A=1" yields "ENVFILE_T_A".
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with(kPrefix)) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader reads it. Opening truncates, so a second call replaces the first file.
  static void writeEnv(const std::string& text) { std::ofstream(".env", std::ios::binary) << text; }

  // Keeps an unset variable (nullopt) apart from one set to the empty string, which the tests
  // treat as different results.
  static std::optional<std::string> env(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::filesystem::path savedCwd_;
  std::filesystem::path dir_;
};

TEST_F(LoadEnvFileTest, ProcessEnvironmentWinsEvenWhenEmpty) {
  ::setenv("ENVFILE_T_SET", "env", 1);
  ::setenv("ENVFILE_T_EMPTY", "", 1);
  // The reference name ends at the hyphen, so ENVFILE_T_REF is the value of ENVFILE_T_SET followed
  // by "-x".
  writeEnv(
      "ENVFILE_T_SET=file\nENVFILE_T_EMPTY=file\nENVFILE_T_NEW=file\nENVFILE_T_BLANK=\n"
      "ENVFILE_T_REF=$ENVFILE_T_SET-x\n");
  ASSERT_TRUE(envfile::LoadEnvFile());
  EXPECT_EQ(env("ENVFILE_T_SET"), "env");
  EXPECT_EQ(env("ENVFILE_T_EMPTY"), "");
  EXPECT_EQ(env("ENVFILE_T_NEW"), "file");
  EXPECT_EQ(env("ENVFILE_T_BLANK"), "");
  // References see the file's value, never the environment's.
  EXPECT_EQ(env("ENVFILE_T_REF"), "file-x");
}

TEST_F(LoadEnvFileTest, NulValueAndEmptyKeyAreSkippedSilently) {
  // An environment string ends at its first NUL, so "a\0b" could only be stored cut down to "a";
  // the variable is expected to stay unset instead. TRAILING has no separator and yields the empty
  // key.
  writeEnv("ENVFILE_T_NUL=a\0b\nENVFILE_T_AFTER=ok\nTRAILING"s);
  ASSERT_TRUE(envfile::LoadEnvFile());
  EXPECT_EQ(env("ENVFILE_T_NUL"), std::nullopt);
  EXPECT_EQ(env("ENVFILE_T_AFTER"), "ok");
}

TEST_F(LoadEnvFileTest, FailureSetsNothing) {
  // The good line stands before the bad one, so a loader that set variables while still parsing
  // would leave ENVFILE_T_A behind.
  writeEnv("ENVFILE_T_A=1\nMY-KEY=2\n");
  EXPECT_FALSE(envfile::LoadEnvFile());
  EXPECT_EQ(env("ENVFILE_T_A"), std::nullopt);
  writeEnv("ENVFILE_T_A=1\nENVFILE_T_B=\"open\n");
  EXPECT_FALSE(envfile::LoadEnvFile());
  EXPECT_EQ(env("ENVFILE_T_A"), std::nullopt);
}

TEST_F(LoadEnvFileTest, MissingFileFails) {
  EXPECT_FALSE(envfile::LoadEnvFile());
}

TEST_F(LoadEnvFileTest, DirectoryFails) {
  // On Linux a directory can be opened for reading and only the read fails, so this must not be
  // mistaken for an empty file, which loads.
  std::filesystem::create_directory(".env");
  EXPECT_FALSE(envfile::LoadEnvFile());
}

TEST_F(LoadEnvFileTest, EmptyFileLoads) {
  writeEnv("");
  EXPECT_TRUE(envfile::LoadEnvFile());
}

// An environ entry without "=" still names a present variable; getenv would
// not find it.
TEST(ApplyEnvEntries, NameIsTextBeforeFirstEquals) {
  char odd[] = "ENVFILE_T_ODD";
  // The name must end at the first "=": cut at the last one it would be "ENVFILE_T_TWICE=a", and
  // the variable would seem to be missing.
  char twice[] = "ENVFILE_T_TWICE=a=b";
  char* fake[] = {odd, twice, nullptr};
  char** const saved = environ;
  environ = fake;
  envfile::applyEnvEntries({{"ENVFILE_T_ODD", "file"}, {"ENVFILE_T_TWICE", "file"}});
  // Worked out while the fake array is still in place. A variable wrongly added or replaced would
  // show as another environ pointer or a changed slot.
  const bool untouched =
      environ == fake && fake[0] == odd && fake[1] == twice && fake[2] == nullptr;
  // Restored before the assertions, so that a failed one cannot leave environ pointing at a dead
  // local array.
  environ = saved;
  EXPECT_TRUE(untouched);
  EXPECT_STREQ(odd, "ENVFILE_T_ODD");
  EXPECT_STREQ(twice, "ENVFILE_T_TWICE=a=b");
}

}  // namespace
