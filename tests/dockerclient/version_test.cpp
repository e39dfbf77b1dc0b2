#include "dockerclient/detail/version.hpp"

#include <gtest/gtest.h>

#include "support/failuretext.hpp"

namespace dockerclient::detail {
namespace {

// What a DOCKER_API_VERSION value does.
enum class Kind { kUnset, kValid, kInvalid };

struct SettingCase {
  const char* value;
  Kind kind;
  const char* expected;  // the version, or the whole failure text
};

// DOCKER_API_VERSION: what is settled and every reason a value is refused,
// in the order in which the reasons are tested.
const SettingCase kSettings[] = {
    {"", Kind::kUnset, ""},
    {"v", Kind::kUnset, ""},
    {" \tv ", Kind::kUnset, ""},
    {" v1.44 ", Kind::kValid, "1.44"},
    {"\t01.044\n", Kind::kValid, "1.44"},
    {" v01.044 ", Kind::kValid, "1.44"},
    {"1.52", Kind::kValid, "1.52"},
    // White space as Unicode knows it: U+00A0, U+3000, U+2028, U+0085.
    {"\u00a01.45\u3000", Kind::kValid, "1.45"},
    {"\u2028v\u00a01.46\u0085", Kind::kValid, "1.46"},
    {"\u3000v\u3000", Kind::kUnset, ""},
    {"+1.-2", Kind::kValid, "1.-2"},
    {"-9223372036854775808.9223372036854775807", Kind::kValid,
     "-9223372036854775808.9223372036854775807"},
    {"vv", Kind::kInvalid, "invalid API version (vv): value is empty"},
    {"v v", Kind::kInvalid, "invalid API version (v v): value is empty"},
    {"vv1.44", Kind::kInvalid, "invalid API version (vv1.44): must be formatted <major>.<minor>"},
    {"vvx", Kind::kInvalid, "invalid API version (vvx): must be formatted <major>.<minor>"},
    {"1", Kind::kInvalid, "invalid API version (1): must be formatted <major>.<minor>"},
    {"\u00a0x\u00a0", Kind::kInvalid, "invalid API version (x): must be formatted <major>.<minor>"},
    {" v144 ", Kind::kInvalid, "invalid API version (v144): must be formatted <major>.<minor>"},
    {"x.1", Kind::kInvalid,
     "invalid API version (x.1): invalid major version: must be formatted <major>.<minor>"},
    {".44", Kind::kInvalid,
     "invalid API version (.44): invalid major version: must be formatted <major>.<minor>"},
    {"1 .44", Kind::kInvalid,
     "invalid API version (1 .44): invalid major version: must be formatted <major>.<minor>"},
    {"9223372036854775808.1", Kind::kInvalid,
     "invalid API version (9223372036854775808.1): invalid major version: must be formatted "
     "<major>.<minor>"},
    // U+200B is no white space.
    {"1.44\u200b", Kind::kInvalid,
     "invalid API version (1.44\u200b): invalid minor version: must be formatted <major>.<minor>"},
    {"1.x", Kind::kInvalid,
     "invalid API version (1.x): invalid minor version: must be formatted <major>.<minor>"},
    {"1.", Kind::kInvalid,
     "invalid API version (1.): invalid minor version: must be formatted <major>.<minor>"},
    {"1.2.3", Kind::kInvalid,
     "invalid API version (1.2.3): invalid minor version: must be formatted <major>.<minor>"},
    {"x.y", Kind::kInvalid,
     "invalid API version (x.y): invalid major version: must be formatted <major>.<minor>"},
};

TEST(VersionSettingTest, SettlesOrRefusesWithTheFirstReason) {
  for (const auto& c : kSettings) {
    SCOPED_TRACE(testing::Message() << "value \"" << c.value << "\"");
    auto s = parseVersionSetting(c.value);
    Kind kind = !s ? Kind::kInvalid : *s ? Kind::kValid : Kind::kUnset;
    std::string version = s && *s ? **s : "";
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(c.kind == Kind::kInvalid ? testsupport::FailureText(s) : version, c.expected);
  }
}

TEST(VersionCompareTest, ComparesNumericallyPartByPart) {
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"1.44", "1.44", 0},  {"1.9", "1.10", -1}, {"1.52", "1.60", -1}, {"2.0", "1.99", 1},
      {"1.044", "1.44", 0}, {"1", "1.0", 0},     {"1.x", "1.0", 0},    {"1.43", "1.44", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    int r = compareVersions(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

}  // namespace
}  // namespace dockerclient::detail
