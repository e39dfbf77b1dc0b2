#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpmsg/httpmsg.hpp"

namespace {

struct Expect {
  std::string name;
  std::string value;
  bool token;
};

std::vector<Expect> fieldsOf(const httpmsg::Headers& h) {
  std::vector<Expect> out;
  for (const auto& f : h) out.push_back({f.name, f.value, f.token});
  return out;
}

bool operator==(const Expect& a, const Expect& b) {
  return a.name == b.name && a.value == b.value && a.token == b.token;
}

TEST(Headers, NamesAreCanonicalUnlessTheyAreNoTokens) {
  const struct {
    const char* given;
    const char* kept;
    bool token;
  } cases[] = {
      {"content-type", "Content-Type", true},
      {"ACCESS-CONTROL-ALLOW-ORIGIN", "Access-Control-Allow-Origin", true},
      {"x--y", "X--Y", true},
      {"-a", "-A", true},
      {"x_forwarded_for", "X_forwarded_for", true},
      {"1st-try", "1st-Try", true},
      {"bad name", "bad name", false},
      {"caf\xc3\xa9", "caf\xc3\xa9", false},
      {"a:b", "a:b", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    httpmsg::Headers h;
    h.Set(c.given, "v");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(fieldsOf(h)[0], (Expect{c.kept, "v", c.token})) << c.given;
    EXPECT_EQ(httpmsg::canonicalHeaderKey(c.given), c.kept);
  }
}

TEST(Headers, SetReplacesEveryValueWhateverTheCase) {
  httpmsg::Headers h;
  h.Add("Vary", "a");
  h.Add("X-Other", "o");
  h.Add("vary", "b");
  h.Set("VARY", "c");
  EXPECT_EQ(fieldsOf(h), (std::vector<Expect>{{"X-Other", "o", true}, {"Vary", "c", true}}));
  ASSERT_NE(h.Get("vArY"), nullptr);
  EXPECT_EQ(*h.Get("vArY"), "c");
  h.Del("x-other");
  EXPECT_EQ(h.Get("X-Other"), nullptr);
  EXPECT_EQ(h.size(), 1u);
}

// The server reuses one header map for every answer of a thread: a field kept
// from an earlier answer must not lend its name or its verdict to the next.
TEST(Headers, ReusedFieldsTakeTheNewName) {
  httpmsg::Headers h;
  h.Set("x-a", "1");
  h.Set("bad name", "2");
  h.Set("X-C", "3");
  h.Clear();
  h.Set("X-A", "1");       // the kept canonical bytes
  h.Set("bad name", "2");  // the kept non-token bytes
  h.Set("x-c", "3");       // other bytes, same field
  h.Set("bad-name", "4");  // a new field after the kept ones
  EXPECT_EQ(fieldsOf(h), (std::vector<Expect>{{"X-A", "1", true},
                                              {"bad name", "2", false},
                                              {"X-C", "3", true},
                                              {"Bad-Name", "4", true}}));
  h.Clear();
  h.Set("bad name", "1");  // into the field that held "X-A"
  h.Set("X-A", "2");       // into the one that held "bad name"
  EXPECT_EQ(fieldsOf(h), (std::vector<Expect>{{"bad name", "1", false}, {"X-A", "2", true}}));
}

}  // namespace
