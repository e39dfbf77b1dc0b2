/*
 * Checks how the body of a container list answer becomes ContainerSummary values, and how an HTTP
 * status is put into words. Bodies go to parseContainerList directly, or inside an AnswerView
 * through classifyListAnswer, which looks at the status as well. Both give a list or a failure
 * with a text.
 */
#include "dockerclient/detail/answer.hpp"

#include <gtest/gtest.h>

namespace dockerclient::detail {
namespace {

using List = std::vector<ContainerSummary>;

// A failed parse is recorded by the expectation and then gives an empty list, so a test that wants
// an empty list still fails.
List parse(std::string_view body) {
  auto r = parseContainerList(body);
  EXPECT_TRUE(r.ok()) << r.failure().text;
  return r.ok() ? *r : List{};
}

TEST(ContainerListTest, NullAndEmptyAreNoContainers) {
  EXPECT_EQ(parse("null"), List{});
  EXPECT_EQ(parse(" [ ]\n"), List{});
}

// Only the first of several names is kept, and members such as State and Labels are ignored. A
// member that is missing, null or, for Names, an empty array gives an empty text instead of a
// failure.
TEST(ContainerListTest, TakesTheFourMembersInTheDaemonsOrder) {
  List got = parse(R"([
    {"Id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","Names":["/one","/two/alias"],
     "Image":"busybox:latest","State":"exited","Status":"Exited (0) 2 hours ago","Labels":{"a":"b"}},
    {"Id":"b1","Names":[],"Image":"img","Status":"Created"},
    {"Id":"c1","Image":"img","Status":"Up 3 seconds"},
    {"Id":null,"Names":null,"Image":null,"Status":null}
  ])");
  List want = {
      {std::string(64, 'a'), "/one", "busybox:latest", "Exited (0) 2 hours ago"},
      {"b1", "", "img", "Created"},
      {"c1", "", "img", "Up 3 seconds"},
      {"", "", "", ""},
  };
  EXPECT_EQ(got, want);
}

TEST(ContainerListTest, KeepsTextsUnchanged) {
  List got =
      parse(R"([{"Id":"x","Names":["/na\u00efve \"q\" %s"],"Image":"a\tb","Status":" s "}])");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].firstName, "/na\xc3\xafve \"q\" %s");
  EXPECT_EQ(got[0].image, "a\tb");
  EXPECT_EQ(got[0].status, " s ");
}

TEST(ContainerListTest, RefusesWhatIsNoListOfContainers) {
  // Covers an empty body, a wrong type at each level from the whole body down to a single name,
  // text after the list and a list that is never closed.
  const char* bodies[] = {
      "",
      "{\"message\":\"x\"}",
      "[1]",
      "[{\"Id\":5}]",
      "[{\"Id\":\"x\",\"Names\":\"/one\"}]",
      "[{\"Id\":\"x\",\"Names\":[7]}]",
      "[{\"Id\":\"x\"}] trailing",
      "[{\"Id\":\"x\"}",
  };
  for (const char* body : bodies) {
    auto r = parseContainerList(body);
    EXPECT_FALSE(r.ok()) << body;
    if (!r.ok()) {
      EXPECT_TRUE(r.failure().text.starts_with("invalid container list: ")) << r.failure().text;
    }
  }
}

TEST(ListAnswerTest, ARedirectIsReadAsTheList) {
  AnswerView a;
  // A 302 would normally send a client elsewhere; here the body that came with it is parsed.
  a.status = 302;
  a.contentType = "application/json";
  a.body = R"([{"Id":"0123456789abcdef","Names":["/r"],"Image":"i","Status":"s"}])";
  auto r = classifyListAnswer(a, "http://docker.localhost/v1.52/containers/json?all=1");
  ASSERT_TRUE(r.ok()) << r.failure().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].firstName, "/r");
}

TEST(StatusTextTest, UsesTheReceivedPhraseOrTheStandardOne) {
  EXPECT_EQ(statusText(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(statusText(404, "Nope"), "404 Nope");
  EXPECT_EQ(statusText(503, ""), "503 Service Unavailable");
  // 599 has no standard phrase, so the number stands alone, without a trailing space.
  EXPECT_EQ(statusText(599, ""), "599");
}

}  // namespace
}  // namespace dockerclient::detail
