// The request pipeline, driven through a recorder: answers, headers and the
// exact log lines of each kind of request.
#include "router/router.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "httpmsg/testing.hpp"
#include "reqid/reqid.hpp"
#include "reqid/testing.hpp"
#include "sevrank/log.hpp"
#include "support/child.hpp"
#include "support/logtext.hpp"

namespace {

using httpmsg::Recorder;
using httpmsg::Request;
using testsupport::kUnset;
using testsupport::Messages;
using testsupport::RunInChild;

// Turns each escape into its byte, so "/heal%74h" becomes "/health" (0x74 is 't'). A '%' with
// fewer than two characters after it is copied as it stands. The two characters go to std::stoi
// unchecked, so test targets need proper hex digits there.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A request as the server fills it, from a method and an origin-form target.
struct TestRequest {
  // The request is filled from these members and not from the constructor's arguments, so the text
  // lives as long as the request.
  std::string method, target, path, query;
  Request request;
  TestRequest(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {
    auto q = target.find('?');
    // Without a '?', q is npos and substr takes the whole target.
    path = percentDecode(target.substr(0, q));
    request.method = method;
    request.target = target;
    request.path = path;
    // Kept apart from the query text, since "/health?" has an empty query and "/health" has none:
    // the redirect of "//health?" must keep its '?'.
    request.hasQuery = q != std::string::npos;
    if (request.hasQuery) request.rawQuery = std::string_view(target).substr(q + 1);
    request.proto = "HTTP/1.1";
    request.remoteAddr = "10.0.0.7:45678";
  }
};

// Runs one request through the real router and returns what the recorder caught. The router is a
// static local, built at the first call and shared by later ones, so a change of the environment
// between two calls shows only in what is read for each request.
Recorder serve(const std::string& method, const std::string& target) {
  static const routercore::Router router = router::SetupRouter();
  TestRequest t(method, target);
  Recorder rec;
  router.Serve(rec, t.request);
  return rec;
}

// Log messages of one request served in a child with LOG_LEVEL=Debug.
std::vector<std::string> debugLinesOf(const std::string& method, const std::string& target) {
  auto r = RunInChild(
      [&] {
        // Comes before the request so that the Debug threshold is in force, and writes the line
        // that is erased below.
        sevrank::SetupLogs();
        serve(method, target);
      },
      {{"LOG_LEVEL", "Debug"}});
  auto msgs = Messages(r.stderrText);
  msgs.erase(msgs.begin());  // "Log level set to: Debug"
  return msgs;
}

// Takes the identifier from the parentheses that end a log line: 32 hex digits and 4 dashes make
// the 36 characters. A line without one gives an empty string.
std::string idOf(const std::string& line) {
  static const std::regex re(R"(\(([0-9a-f-]{36})\)$)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

// Adds the ending that idOf reads. With the identifier of the first line put on all of them, one
// comparison checks the messages and that the lines share it.
std::vector<std::string> withId(std::vector<std::string> lines, const std::string& id) {
  for (auto& l : lines) l += " (" + id + ")";
  return lines;
}

// The six lines are three pairs: the identifier step, the CORS check and the request log each
// write an Info line, then a Debug line as they pass the request on.
TEST(Pipeline, GetOfHealthWritesSixDebugLevelLinesAndTheReport) {
  auto lines = debugLinesOf("GET", "/health");
  ASSERT_EQ(lines.size(), 6u);
  std::string id = idOf(lines[0]);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(lines, withId({"Info: Assigned UUID to request!", "Debug: Next handler called!",
                           "Info: CORS check called...", "Debug: Next handler called!",
                           "Info: GET /health HTTP/1.1 from 10.0.0.7:45678",
                           "Debug: Next handler called!"},
                          id));

  // The child's recorder ended with the child, so the answer is checked on a second request,
  // served in this process.
  Recorder rec = serve("GET", "/health");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.writes(), 1);  // the report is handed over in one write
  EXPECT_EQ(rec.body().front(), '{');
  EXPECT_EQ(rec.body().back(), '\n');
  EXPECT_EQ(rec.body().find("\"Hostname\":"), 1u);
}

// The CORS check answers by itself, so its second line isn't "Next handler called!" and the
// request log is never reached.
TEST(Pipeline, OptionsOfHealthIsAnsweredByTheCorsCheckInFourLines) {
  auto lines = debugLinesOf("OPTIONS", "/health");
  ASSERT_EQ(lines.size(), 4u);
  std::string id = idOf(lines[0]);
  EXPECT_EQ(lines, withId({"Info: Assigned UUID to request!", "Debug: Next handler called!",
                           "Info: CORS check called...", "Info: Pre flight check OK!"},
                          id));
  Recorder rec = serve("OPTIONS", "/health?x=1");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_TRUE(rec.wroteHeader());
  EXPECT_TRUE(rec.body().empty());
  EXPECT_TRUE(rec.headers().Has("Access-Control-Allow-Origin"));
}

TEST(Pipeline, InfoLevelLogsTheRequestLineAsReceived) {
  auto r = RunInChild([] {
    sevrank::SetupLogs();
    serve("GET", "/heal%74h?verbose=1");
  });
  auto msgs = Messages(r.stderrText);
  // The level line and three Info lines; the request line is the last. Cutting it at " (" drops
  // the identifier, which differs on each run.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3].substr(0, msgs[3].find(" (")),
            "Info: GET /heal%74h?verbose=1 HTTP/1.1 from 10.0.0.7:45678");
}

// The path is cleaned before route or method is looked at: POST of "//health" is moved, though
// POST of "/health" gets 405, and "/health//" is moved to "/health/", which is itself a 404.
// Methods are compared by exact case, and a route for GET doesn't take HEAD.
TEST(Pipeline, UnmatchedRequestsAreAnsweredByTheRouterWithoutAnyLogLine) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // for 301
  } cases[] = {
      {"GET", "//health?a=b", 301, "/health?a=b"},
      {"GET", "//health?", 301, "/health?"},
      {"POST", "//health", 301, "/health"},
      {"GET", "/health//", 301, "/health/"},
      {"GET", "/health/.", 301, "/health"},
      {"GET", "/./health", 301, "/health"},
      {"GET", "/x/../health", 301, "/health"},
      {"GET", "/Health", 404, nullptr},
      {"GET", "/health/", 404, nullptr},
      {"GET", "/", 404, nullptr},
      {"DELETE", "/other", 404, nullptr},
      {"HEAD", "/health", 405, nullptr},
      {"get", "/health", 405, nullptr},
      {"POST", "/health", 405, nullptr},
      {"PUT", "/health?x", 405, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = RunInChild(
        [&] {
          sevrank::SetupLogs();
          serve(c.method, c.target);
        },
        {{"LOG_LEVEL", "Debug"}});
    // The one line is the level report of SetupLogs. At Debug, a single middleware that ran would
    // add to it.
    EXPECT_EQ(Messages(r.stderrText).size(), 1u) << r.stderrText;

    Recorder rec = serve(c.method, c.target);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_FALSE(rec.headers().Has("Access-Control-Allow-Origin"));
    switch (c.status) {
      case 301:
        EXPECT_EQ(*rec.headers().Get("Location"), c.location);
        EXPECT_EQ(rec.headers().size(), 1u);
        EXPECT_TRUE(rec.body().empty());
        break;
      case 404:
        EXPECT_EQ(rec.body(), "404 page not found\n");
        // 18 characters and the line feed.
        EXPECT_EQ(rec.body().size(), 19u);
        EXPECT_EQ(*rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(*rec.headers().Get("X-Content-Type-Options"), "nosniff");
        break;
      case 405:
        EXPECT_TRUE(rec.headers().empty());
        EXPECT_TRUE(rec.body().empty());
        break;
    }
  }
}

// The route is matched on request.path, where %74 is already a 't', so the escape causes neither a
// redirect nor a 404.
TEST(Pipeline, EncodedPathIsServed) {
  Recorder rec = serve("GET", "/heal%74h");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body().front(), '{');
}

TEST(Pipeline, CorsHeadersComeFromTheEnvironmentOfEachRequest) {
  auto r = RunInChild(
      [] {
        sevrank::SetupLogs();
        // Lists all headers in order, so the comparison below also fails if an answer carries a
        // further one.
        auto show = [](const Recorder& rec) {
          std::string s;
          for (const auto& f : rec.headers()) s += f.name + "=[" + f.value + "]\n";
          return s;
        };
        unsetenv("CORS_ORIGINS");
        unsetenv("CORS_METHODS");
        // Empty here while the other two are unset: both must give a header that is present with
        // an empty value.
        setenv("CORS_HEADERS", "", 1);
        std::string unset = show(serve("GET", "/health"));
        setenv("CORS_ORIGINS", "https://a.example", 1);
        setenv("CORS_METHODS", "GET, OPTIONS", 1);
        setenv("CORS_HEADERS", "Content-Type", 1);
        std::string set = show(serve("OPTIONS", "/health"));
        (void)!write(2, unset.data(), unset.size());
        (void)!write(2, "--\n", 3);
        (void)!write(2, set.data(), set.size());
      },
      {{"LOG_LEVEL", "Warn"}});
  // Skips the first line, the level report that is written even at Warn.
  EXPECT_EQ(r.stderrText.substr(r.stderrText.find('\n') + 1),
            "Access-Control-Allow-Origin=[]\nAccess-Control-Allow-Methods=[]\n"
            "Access-Control-Allow-Headers=[]\n--\n"
            "Access-Control-Allow-Origin=[https://a.example]\n"
            "Access-Control-Allow-Methods=[GET, OPTIONS]\n"
            "Access-Control-Allow-Headers=[Content-Type]\n");
}

TEST(Pipeline, IdentifiersAreVersionFourAndNeverRepeat) {
  auto r = RunInChild([] {
    sevrank::SetupLogs();
    for (int i = 0; i < 500; ++i) serve("GET", "/health");
  });
  auto msgs = Messages(r.stderrText);
  // One level line, then three Info lines for each GET: identifier, CORS check and request line.
  // The loop below starts at 1 and steps by 3 to take one request at a time.
  ASSERT_EQ(msgs.size(), 1u + 3 * 500);
  std::set<std::string> ids;
  // The third group starts with the version, 4. The fourth starts with 8, 9, a or b, since the
  // variant fixes its top two bits to 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (std::size_t i = 1; i < msgs.size(); i += 3) {
    std::string id = idOf(msgs[i]);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(idOf(msgs[i + 1]), id);  // every line of a request carries its identifier
    EXPECT_EQ(idOf(msgs[i + 2]), id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 500u);
}

TEST(Pipeline, NoIdentifierMeans500WithoutBodyOrCorsHeaders) {
  struct Failing final : reqid::RandomSource {
    bool Fill(std::array<std::uint8_t, 16>&) noexcept override { return false; }
  };
  auto r = RunInChild([] {
    sevrank::SetupLogs();
    Failing failing;
    reqid::SetSource(&failing);
    Recorder get = serve("GET", "/health"), options = serve("OPTIONS", "/health");
    // The source is a local of this lambda, so it is withdrawn before the lambda ends.
    reqid::SetSource(nullptr);
    bool ok = get.status() == 500 && get.body().empty() && get.headers().empty() &&
              options.status() == 500 && options.headers().empty();
    // A failed expectation in the child wouldn't reach the parent's test result, so the verdict
    // travels as the exit status.
    if (!ok) _exit(2);
  });
  EXPECT_EQ(r.exitCode, 0);
  auto msgs = Messages(r.stderrText);
  // One line for each request: after the failure neither the CORS check nor the request log has
  // run.
  EXPECT_EQ(msgs, (std::vector<std::string>{"Log level set to: Info",
                                            "Info: Failed to generated requestId!",
                                            "Info: Failed to generated requestId!"}));
}

TEST(Pipeline, WarnThresholdWritesNoRequestLineAndStillServes) {
  auto r = RunInChild(
      [] {
        sevrank::SetupLogs();
        if (serve("GET", "/health").status() != 200) _exit(2);
      },
      {{"LOG_LEVEL", "Warn"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Messages(r.stderrText), std::vector<std::string>{"Log level set to: Warn"});
}

// The bytes are written in order, with dashes after bytes 4, 6, 8 and 10.
TEST(RequestId, TextForm) {
  reqid::RequestId id{{0x3f, 0x0c, 0x9a, 0x52, 0x7d, 0x1e, 0x4b, 0x8a, 0x9c, 0x3e, 0x5a, 0x2b, 0x1d,
                       0x4e, 0x6f, 0x70}};
  EXPECT_EQ(reqid::ToString(id), "3f0c9a52-7d1e-4b8a-9c3e-5a2b1d4e6f70");
  EXPECT_EQ(msgformat::Format("(%s)", id), "(3f0c9a52-7d1e-4b8a-9c3e-5a2b1d4e6f70)");
}

// Draw overwrites the top four bits of byte 6 with 0100 and the top two of byte 8 with 10, and
// keeps the rest. So ff becomes 4f and bf, and 00 becomes 40 and 80. All ones and all zeros
// together show that bits are both cleared and set.
TEST(RequestId, VersionAndVariantBitsAreSetOnAnySource) {
  struct Fixed final : reqid::RandomSource {
    std::uint8_t fill;
    explicit Fixed(std::uint8_t f) : fill(f) {}
    bool Fill(std::array<std::uint8_t, 16>& out) noexcept override {
      out.fill(fill);
      return true;
    }
  };
  Fixed ones(0xff), zeros(0x00);
  EXPECT_EQ(reqid::ToString(*reqid::Draw(ones)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(reqid::ToString(*reqid::Draw(zeros)), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
