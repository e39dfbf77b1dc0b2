// The client against the fake daemon: what it sends, how it settles the API
// version, how it reads answers, and the text of each way a request fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "dockerclient/detail/client.hpp"
#include "dockerclient/dockerclient.hpp"
#include "dockerclient/fake_docker.hpp"

namespace dockerclient {
namespace {

using fakedocker::Answer;
using fakedocker::FakeServer;
using fakedocker::Raw;
using fakedocker::RecordedRequest;
using fakedocker::Reply;
using Env = std::map<std::string, std::string>;
using List = std::vector<ContainerSummary>;
using Lines = std::vector<std::string>;

// The two entries differ where the parser has a choice: the first container has two names, the
// second has an empty list of names.
constexpr const char* kTwoContainers =
    R"([{"Id":"0123456789abcdef0123","Names":["/first","/alias"],"Image":"busybox","Status":"Up 1 second"},)"
    R"({"Id":"fedcba9876543210fedc","Names":[],"Image":"tiny:1","Status":"Exited (0) 1 minute ago"}])";

// What the client must make of kTwoContainers, in the daemon's order. The fields are id, first
// name, image and status. The name keeps its leading slash, "/alias" is dropped, and a container
// without names gets an empty one instead of an error.
const List kTwoSummaries = {
    {"0123456789abcdef0123", "/first", "busybox", "Up 1 second"},
    {"fedcba9876543210fedc", "", "tiny:1", "Exited (0) 1 minute ago"},
};

// Stands in for the process environment. A variable missing from the map reads as an empty string,
// so a test cannot tell unset from empty, and neither can the client.
detail::EnvLookup lookupIn(const Env& env) {
  // The map is captured by copy, so the lookup stays usable after the caller's Env, often a
  // temporary, is gone.
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// Builds a new client for each call, so no negotiated version carries over from one call to the
// next. A failure to build the client comes back the same way as a failed list. Tests that need
// two lists from one client call detail::fromLookup themselves.
Result<List> listWith(const Env& env, detail::Limits limits = {}) {
  Result<Client> c = detail::fromLookup(lookupIn(env), limits);
  if (!c) return c.failure();
  return c->ListContainers();
}

// Gives a string for either outcome, so that an unexpected success shows up as a plain text
// mismatch and failure() is not read from a result that holds a list.
std::string textOf(const Result<List>& r) {
  return r.ok() ? "(a list)" : r.failure().text;
}

// Certificates are made once per test program; each test runs in its own
// process under CTest, so only the tests that need them pay for them.
const fakedocker::Certificates& certs() {
  // The directory must be declared before the certificates: they are written into it, and static
  // objects are destroyed in reverse order, so it also outlives them.
  static const fakedocker::TempDir dir;
  static const fakedocker::Certificates c = fakedocker::MakeCertificates(dir.path());
  return c;
}

// This has to be a macro: GTEST_FAIL returns from the function it stands in, which must therefore
// be the test body itself. Put it ahead of the first use of serverTls() or of a certificate path,
// because those paths mean nothing if making the certificates failed.
#define REQUIRE_CERTS() \
  if (!certs().error.empty()) GTEST_FAIL() << certs().error

// Options for a fake daemon that speaks TLS. By default it also gets the CA against which client
// certificates are checked. Callers receive their own copy and change single fields of it, as the
// TLS 1.2 cases do.
fakedocker::TlsOptions serverTls(bool requireClient = true) {
  fakedocker::TlsOptions o;
  o.certFile = certs().serverCert;
  o.keyFile = certs().serverKey;
  if (requireClient) o.clientCaFile = certs().caFile;
  return o;
}

// GoogleTest builds a new fixture for each test, so each one has its own directory. Tests that
// loop over cases bind the same socket path again and again; this works because the server of one
// round is destroyed before the next round creates its own.
class ExchangeTest : public testing::Test {
 protected:
  fakedocker::TempDir tmp_;
  std::string socketPath() const { return tmp_ / "docker.sock"; }
};

// --- What is sent ---------------------------------------------------------

TEST_F(ExchangeTest, UnixSocketSendsOnlyThePlaceholderHost) {
  // The fake daemon reports 1.47, which is below the client's highest version, 1.52, so the list
  // must be requested under /v1.47.
  auto fake =
      FakeServer::OnUnixSocket(socketPath(), fakedocker::DaemonScript("1.47", kTwoContainers));
  ASSERT_TRUE(fake->ok());
  Result<List> r = listWith({{"DOCKER_HOST", fake->Address()}});
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(*r, kTwoSummaries);
  EXPECT_EQ(fake->RequestLines(), (Lines{"HEAD /_ping", "GET /v1.47/containers/json?all=1"}));
  // Looks at the ping as well as the list request, since both must carry the same single header.
  for (const RecordedRequest& req : fake->Requests()) {
    SCOPED_TRACE(req.Line());
    EXPECT_EQ(req.version, "HTTP/1.1");
    // No User-Agent, no Accept-Encoding: nothing but the Host.
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0].first, "Host");
    EXPECT_EQ(req.headers[0].second, "docker.localhost");
  }
}

// The Host header repeats the address as it was written: "localhost" is not replaced by the IP
// address it resolves to, and an IPv6 address keeps its brackets. The expected strings are
// functions of the port because the port is known only once the server listens.
TEST_F(ExchangeTest, TcpSendsTheHostAndPortOfTheAddress) {
  struct {
    const char* listen;
    std::function<std::string(int)> address;
    std::function<std::string(int)> host;
  } cases[] = {
      {"127.0.0.1", [](int p) { return "tcp://127.0.0.1:" + std::to_string(p); },
       [](int p) { return "127.0.0.1:" + std::to_string(p); }},
      {"127.0.0.1", [](int p) { return "tcp://localhost:" + std::to_string(p); },
       [](int p) { return "localhost:" + std::to_string(p); }},
      // Another scheme: the rest is the host and port.
      {"127.0.0.1", [](int p) { return "http://127.0.0.1:" + std::to_string(p); },
       [](int p) { return "127.0.0.1:" + std::to_string(p); }},
      {"::1", [](int p) { return "tcp://[::1]:" + std::to_string(p); },
       [](int p) { return "[::1]:" + std::to_string(p); }},
  };
  for (const auto& c : cases) {
    auto fake =
        FakeServer::OnLoopback(fakedocker::DaemonScript("1.52", kTwoContainers), {}, c.listen);
    // A machine that lacks one of the listen addresses, such as ::1, fails that case, but the
    // remaining cases still run.
    if (!fake->ok()) {
      ADD_FAILURE() << "cannot listen on " << c.listen;
      continue;
    }
    std::string address = c.address(fake->Port());
    SCOPED_TRACE(address);
    Result<List> r = listWith({{"DOCKER_HOST", address}});
    ASSERT_TRUE(r.ok()) << r.failure().text;
    EXPECT_EQ(*r, kTwoSummaries);
    EXPECT_EQ(fake->RequestLines(), (Lines{"HEAD /_ping", "GET /v1.52/containers/json?all=1"}));
    for (const RecordedRequest& req : fake->Requests()) {
      ASSERT_EQ(req.headers.size(), 1u);
      EXPECT_EQ(req.Header("Host"), c.host(fake->Port()));
    }
  }
}

// The path in DOCKER_HOST is cleaned before use. In "//a/./b/../c/" the doubled and trailing
// slashes and the "." go, and "b" is cancelled by "..", which leaves "/a/c". A lone "/" leaves no
// base path at all.
TEST_F(ExchangeTest, BasePathIsPlacedBeforeEveryPath) {
  auto fake = FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", "[]"));
  ASSERT_TRUE(fake->ok());
  const std::string port = std::to_string(fake->Port());
  struct {
    std::string suffix;
    Lines expected;
  } cases[] = {
      {"/base", {"HEAD /base/_ping", "GET /base/v1.47/containers/json?all=1"}},
      {"//a/./b/../c/", {"HEAD /a/c/_ping", "GET /a/c/v1.47/containers/json?all=1"}},
      {"/", {"HEAD /_ping", "GET /v1.47/containers/json?all=1"}},
  };
  // One server serves all the cases and its record keeps growing. This marks where the current
  // case begins: 0 for the first, then 2, then 4, since each case adds a ping and a list.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    Result<List> r = listWith({{"DOCKER_HOST", "tcp://127.0.0.1:" + port + c.suffix}});
    ASSERT_TRUE(r.ok()) << r.failure().text;
    Lines all = fake->RequestLines();
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(seen), all.end()), c.expected);
    seen = all.size();
  }
}

// --- Version negotiation --------------------------------------------------

struct PingReply {
  // Ignored when close is set; those cases put 0 here.
  unsigned status = 200;
  const char* apiVersion = nullptr;  // nullptr: no "Api-Version" header
  bool close = false;                // close without an answer
};

// One daemon's behaviour towards the two possible pings, and what the client must do about it. The
// last entry of expected has to be the list request, because the test takes it with back() as the
// only request a settled client sends the second time.
struct NegotiationCase {
  const char* name;
  const char* envVersion;  // DOCKER_API_VERSION
  PingReply head, get;
  Lines expected;  // the requests, in order
  // True when the client must keep the version for later calls; false when it lists under 1.52 for
  // now and has to ask again next time.
  bool settled;
};

// Turns a table entry into the fake daemon's answer. close takes precedence over the other fields.
Reply pingReply(const PingReply& p, bool head) {
  if (p.close) return fakedocker::CloseWithoutAnswer();
  fakedocker::Headers h;
  if (p.apiVersion) h.emplace_back("Api-Version", p.apiVersion);
  // A redirect gets a target, so a client that followed it would leave a request for /elsewhere in
  // the record and fail the comparison of request lines.
  if (p.status / 100 == 3) h.emplace_back("Location", "/elsewhere");
  if (head) {
    // An answer to HEAD announces the length of the body that GET would have, here the 2 bytes of
    // "OK", but must not send it. Bytes sent after the head would not belong to the answer, so
    // this one is written out raw.
    std::string raw = "HTTP/1.1 " + std::to_string(p.status) + " X\r\nContent-Length: 2\r\n";
    for (const auto& [k, v] : h) raw += k + ": " + v + "\r\n";
    return Raw(raw + "\r\n");
  }
  return Answer(p.status, "X", h, "OK");
}

// The list request at the client's highest version, which is also the one sent when the pings
// yield no usable version.
const std::string kList = "GET /v1.52/containers/json?all=1";

// The accepted range is 1.44 to 1.52. A daemon at 1.60 is asked under 1.52 and that is settled;
// one at 1.43 is asked under 1.52 too, but stays unsettled. Parts are compared as numbers, so
// "01.045" is 1.45, while a "v" is accepted from the environment and not from the daemon. Where
// HEAD and GET report different versions, the version in the expected path shows which answer was
// used.
const NegotiationCase kNegotiation[] = {
    {"settled by the environment", " v1.44 ", {}, {}, {"GET /v1.44/containers/json?all=1"}, true},
    {"\"v\" counts as unset",
     "v",
     {200, "1.47"},
     {},
     {"HEAD /_ping", "GET /v1.47/containers/json?all=1"},
     true},
    {"daemon below the maximum",
     "",
     {200, "1.47"},
     {},
     {"HEAD /_ping", "GET /v1.47/containers/json?all=1"},
     true},
    {"daemon at the minimum",
     "",
     {200, "1.44"},
     {},
     {"HEAD /_ping", "GET /v1.44/containers/json?all=1"},
     true},
    {"daemon above the maximum", "", {200, "1.60"}, {}, {"HEAD /_ping", kList}, true},
    {"daemon below the minimum", "", {200, "1.43"}, {}, {"HEAD /_ping", kList}, false},
    {"no Api-Version", "", {200}, {}, {"HEAD /_ping", kList}, true},
    {"empty Api-Version", "", {200, ""}, {}, {"HEAD /_ping", kList}, true},
    {"Api-Version with a v", "", {200, "v1.47"}, {}, {"HEAD /_ping", kList}, false},
    {"Api-Version of three parts", "", {200, "1.47.1"}, {}, {"HEAD /_ping", kList}, false},
    {"Api-Version in other digits",
     "",
     {200, "01.045"},
     {},
     {"HEAD /_ping", "GET /v1.45/containers/json?all=1"},
     true},
    {"HEAD refused, GET answers",
     "",
     {404, "1.47"},
     {200, "1.45"},
     {"HEAD /_ping", "GET /_ping", "GET /v1.45/containers/json?all=1"},
     true},
    {"HEAD redirected, GET answers",
     "",
     {301, "1.47"},
     {200, "1.46"},
     {"HEAD /_ping", "GET /_ping", "GET /v1.46/containers/json?all=1"},
     true},
    {"HEAD unanswered, GET answers",
     "",
     {0, nullptr, true},
     {200, "1.48"},
     {"HEAD /_ping", "GET /_ping", "GET /v1.48/containers/json?all=1"},
     true},
    {"GET redirect counts as an answer",
     "",
     {500, "1.47"},
     {302, "1.46"},
     {"HEAD /_ping", "GET /_ping", "GET /v1.46/containers/json?all=1"},
     true},
    {"both pings fail",
     "",
     {500, "1.47"},
     {500, "1.47"},
     {"HEAD /_ping", "GET /_ping", kList},
     false},
    {"both pings unanswered",
     "",
     {0, nullptr, true},
     {0, nullptr, true},
     {"HEAD /_ping", "GET /_ping", kList},
     false},
};

// Runs each case through two lists on one client. The first shows how the version is found, the
// second whether it was remembered.
TEST_F(ExchangeTest, NegotiatesTheVersionOnce) {
  for (const auto& c : kNegotiation) {
    SCOPED_TRACE(c.name);
    // The handler keeps a pointer into the table, which has static storage and so outlives the
    // server that calls it.
    const NegotiationCase* cc = &c;
    auto fake = FakeServer::OnUnixSocket(socketPath(), [cc](const RecordedRequest& r) {
      // Whatever is not a ping gets the list, under any version. A wrong choice of version
      // therefore does not fail the list itself but shows up in the recorded request lines.
      if (r.target == "/_ping")
        return pingReply(r.method == "HEAD" ? cc->head : cc->get, r.method == "HEAD");
      return Answer(200, "OK", {{"Content-Type", "application/json"}}, kTwoContainers);
    });
    ASSERT_TRUE(fake->ok());
    Env env{{"DOCKER_HOST", fake->Address()}, {"DOCKER_API_VERSION", c.envVersion}};
    // Built here and not through listWith, because the same client must be asked twice.
    Result<Client> client = detail::fromLookup(lookupIn(env));
    ASSERT_TRUE(client.ok()) << client.failure().text;
    Result<List> r = client->ListContainers();
    ASSERT_TRUE(r.ok()) << r.failure().text;
    EXPECT_EQ(*r, kTwoSummaries);
    EXPECT_EQ(fake->RequestLines(), c.expected);
    EXPECT_EQ(detail::versionSettled(*client), c.settled);

    // Once settled no ping is sent again; unsettled, the next list negotiates anew.
    std::size_t before = fake->Requests().size();
    // The count of requests is taken just before this second list, so that its own requests can be
    // separated from those of the first.
    ASSERT_TRUE(client->ListContainers().ok());
    Lines after = fake->RequestLines();
    // Drops the first list's requests; what remains was sent by the second call.
    after.erase(after.begin(), after.begin() + static_cast<long>(before));
    // With a daemon at 1.47, for example, the second call must send only "GET
    // /v1.47/containers/json?all=1". When both pings failed, it must send both pings and the list
    // once more.
    if (c.settled) {
      EXPECT_EQ(after, Lines{c.expected.back()});
    } else {
      EXPECT_EQ(after, c.expected);
    }
  }
}

// --- Answers --------------------------------------------------------------

const std::string kUrl = "http://docker.localhost/v1.52/containers/json?all=1";

// Assembles a complete raw answer. The status line comes without its line end, while the headers
// are either empty or each end in CRLF, since they are joined as they are. Content-Length is
// computed from the body, so answers with a wrong length have to be written by hand.
std::string http(std::string_view statusLine, std::string_view headers, std::string_view body) {
  return std::string(statusLine) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Builds a chunked answer with a body of at least total bytes, rounded up to whole chunks. The
// callers pass 2 << 20, or 2097152, which makes 32 chunks and twice the limit of 1048576. No
// Content-Length announces the size, so the client can notice the limit only while reading.
std::string chunked(std::string_view statusLine, std::size_t total) {
  std::string raw = std::string(statusLine) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size must match the size line written in the loop: 65536 is 10000 in hexadecimal.
  const std::string chunk(65536, 'c');
  for (std::size_t sent = 0; sent < total; sent += chunk.size())
    raw += "10000\r\n" + chunk + "\r\n";
  return raw + "0\r\n\r\n";
}

// A raw answer to the list request and the failure text it must lead to.
struct StatusCase {
  const char* name;
  std::string reply;
  std::string expected;
  // Set where the end of the text is a detail that the test leaves open; expected is then only its
  // beginning.
  bool prefixOnly = false;
};

// The part that follows the status in each text about an oversized body. It is built from kUrl
// while the program starts, so it must stay below kUrl and above the table that uses it: constants
// in one source file are initialised from top to bottom.
const std::string kStatusLimitText =
    " with a message (> 1048576 bytes) for API route and version " + kUrl +
    ", check if the server supports the requested API version";

// Error answers, in the order in which their texts are chosen.
const std::vector<StatusCase> kStatusFailures = {
    {"the body cannot be read",
     "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: "
     "100\r\n\r\n{\"mess",
     "GET \"" + kUrl + "\": reading the answer's body: ", true},
    {"the body reaches the limit",
     http("HTTP/1.1 500 Internal Server Error", "", std::string(1048576, 'x')),
     "request returned 500 Internal Server Error" + kStatusLimitText},
    {"a chunked body reaches the limit", chunked("HTTP/1.1 502 Bad Gateway", 2 << 20),
     "request returned 502 Bad Gateway" + kStatusLimitText},
    {"a JSON body reaches the limit",
     http("HTTP/1.1 400 Bad Request", "Content-Type: application/json\r\n",
          "{\"message\":\"" + std::string(1048576, 'm') + "\"}"),
     "request returned 400 Bad Request" + kStatusLimitText},
    {"a body just below the limit", http("HTTP/1.1 500 Oops", "", std::string(1048575, 'x')),
     "Error response from daemon: " + std::string(1048575, 'x')},
    {"a JSON message",
     http("HTTP/1.1 404 Not Found", "Content-Type: application/json\r\n",
          "{\"message\":\" \\tNo such container: x \\n\"}\n"),
     "Error response from daemon: No such container: x"},
    {"a JSON message padded with Unicode white space",
     http("HTTP/1.1 404 Not Found", "Content-Type: application/json\r\n",
          "{\"message\":\"\\u00a0\\u3000No such container: x\\u2028\\u0085\"}"),
     "Error response from daemon: No such container: x"},
    {"a JSON object without a message",
     http("HTTP/1.1 404 Not Found", "Content-Type: application/json\r\n", "{\"other\":1}"),
     "Error response from daemon: API returned a 404 (Not Found) but provided no error-message"},
    {"an empty JSON message, with a reason of the daemon's own",
     http("HTTP/1.1 418 Short And Stout", "Content-Type: application/json\r\n",
          "{\"message\":\"\"}"),
     "Error response from daemon: API returned a 418 (I'm a teapot) but provided no error-message"},
    {"no reason phrase, a JSON object without a message",
     http("HTTP/1.1 503", "Content-Type: application/json\r\n", "{}"),
     "Error response from daemon: API returned a 503 (Service Unavailable) but provided no "
     "error-message"},
    {"a JSON body that is no JSON",
     http("HTTP/1.1 500 Internal Server Error", "Content-Type: application/json\r\n", "oops"),
     "error reading JSON: ", true},
    {"a JSON body that is no object",
     http("HTTP/1.1 500 Internal Server Error", "Content-Type: application/json\r\n", "[1]"),
     "error reading JSON: expected an object, got an array"},
    {"JSON under another content type",
     http("HTTP/1.1 404 Not Found", "Content-Type: application/json; charset=utf-8\r\n",
          " {\"message\":\"x\"}\n"),
     "Error response from daemon: {\"message\":\"x\"}"},
    {"a text body", http("HTTP/1.1 500 Internal Server Error", "", "\n  the daemon is sad \r\n"),
     "Error response from daemon: the daemon is sad"},
    {"a text body padded with Unicode white space",
     http("HTTP/1.1 500 Internal Server Error", "", "\u00a0 the daemon is sad\u3000\u0085\r\n"),
     "Error response from daemon: the daemon is sad"},
    {"an empty body", http("HTTP/1.1 404 Not Found", "Content-Type: application/json\r\n", ""),
     "request returned 404 Not Found for API route and version " + kUrl +
         ", check if the server supports the requested API version"},
    {"an empty body that ends with the connection", "HTTP/1.0 503 Busy\r\n\r\n",
     "request returned 503 Busy for API route and version " + kUrl +
         ", check if the server supports the requested API version"},
    // The status as sent: no phrase is made up for it.
    {"an empty reason phrase", http("HTTP/1.1 503 ", "", ""),
     "request returned 503 for API route and version " + kUrl +
         ", check if the server supports the requested API version"},
    {"no reason phrase", http("HTTP/1.1 503", "", ""),
     "request returned 503 for API route and version " + kUrl +
         ", check if the server supports the requested API version"},
    {"no reason phrase, the body reaches the limit", chunked("HTTP/1.1 502", 2 << 20),
     "request returned 502" + kStatusLimitText},
};

// The environment fixes the version, so no ping is sent and each raw reply answers the list
// request itself. Two cases mark the edge of the size limit: a body of 1048576 bytes is refused
// unread, while one of 1048575 is quoted in full.
TEST_F(ExchangeTest, ErrorAnswersGiveTheirTexts) {
  for (const auto& c : kStatusFailures) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.reply;
    // The handler holds its own copy of the reply, so it does not depend on a variable of this
    // loop.
    auto fake = FakeServer::OnUnixSocket(socketPath(),
                                         [reply](const RecordedRequest&) { return Raw(reply); });
    ASSERT_TRUE(fake->ok());
    Result<List> r = listWith({{"DOCKER_HOST", fake->Address()}, {"DOCKER_API_VERSION", "1.52"}});
    ASSERT_FALSE(r.ok());
    if (c.prefixOnly) {
      EXPECT_TRUE(r.failure().text.starts_with(c.expected)) << r.failure().text;
      // The text must be longer than the prefix: an empty detail after the last colon would
      // otherwise pass.
      EXPECT_GT(r.failure().text.size(), c.expected.size());
    } else {
      EXPECT_EQ(r.failure().text, c.expected);
    }
  }
}

// Any answer below the error statuses used above is read as the list, even a 302, whose body
// counts and whose Location is ignored. JSON null is an empty list, and a body without a length
// runs until the connection closes.
TEST_F(ExchangeTest, SuccessfulAnswersAreReadAsTheList) {
  struct {
    const char* name;
    std::string reply;
    bool ok;
    List expected;
  } cases[] = {
      {"null", http("HTTP/1.1 200 OK", "Content-Type: application/json\r\n", "null"), true, {}},
      {"a redirect is not followed",
       http("HTTP/1.1 302 Found", "Location: /v1.52/elsewhere\r\n", kTwoContainers), true,
       kTwoSummaries},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
       true,
       {}},
      {"to the end of the connection", std::string("HTTP/1.0 200 OK\r\n\r\n") + kTwoContainers,
       true, kTwoSummaries},
      {"no reason phrase", http("HTTP/1.1 200", "", kTwoContainers), true, kTwoSummaries},
      {"an informational answer first, neither with a reason phrase",
       "HTTP/1.1 100\r\n\r\n" + http("HTTP/1.1 200", "", kTwoContainers), true, kTwoSummaries},
      {"no array", http("HTTP/1.1 200 OK", "", "{\"Id\":\"x\"}"), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.reply;
    auto fake = FakeServer::OnUnixSocket(socketPath(),
                                         [reply](const RecordedRequest&) { return Raw(reply); });
    ASSERT_TRUE(fake->ok());
    Result<List> r = listWith({{"DOCKER_HOST", fake->Address()}, {"DOCKER_API_VERSION", "1.52"}});
    // This must be fatal: the lines below read either the list or the failure, and only the one
    // that matches the outcome exists.
    ASSERT_EQ(r.ok(), c.ok) << textOf(r);
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
    } else {
      // The text is fixed here because a single case fails; a second failing case with another
      // text would need a field for it in the table.
      EXPECT_EQ(r.failure().text, "invalid container list: expected an array, got an object");
    }
    // Exactly one request proves both that the version from the environment made the ping needless
    // and that the redirect was not followed.
    EXPECT_EQ(fake->RequestLines(), Lines{kList});
  }
}

// --- Requests without an answer -------------------------------------------

// A Unix socket bound to `path` that nobody listens on.
int boundUnixSocket(const std::string& path) {
  // bind(2) creates the socket file, but without listen(2) a connection to it is refused. The
  // caller owns the descriptor. Closing it does not remove the file, which goes with the temporary
  // directory.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies the terminating NUL as well. Path and NUL together must fit into sun_path, which has
  // 108 bytes on Linux.
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // A non-fatal check, since the fatal kind can only return from a function without a result.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  return fd;
}

// A listening Unix socket at `path` whose accept queue is full: listen(2)
// with a backlog of 0, then connections that nobody accepts until connect(2)
// refuses the next one (on Linux the first already fills it).
struct FullUnixListener {
  int fd = -1;
  // Owned by this object and closed in the destructor. Whoever closes them earlier must also clear
  // the vector, or the same numbers would be closed twice.
  std::vector<int> waiting;  // the connections in its queue

  // The checks in here are non-fatal because GoogleTest's fatal ones cannot be used in a
  // constructor.
  explicit FullUnixListener(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd, 0), 0);
    for (int i = 0; i < 64; ++i) {
      // Non-blocking, so that a full queue makes connect(2) fail at once; a blocking socket would
      // wait here for an accept that never comes.
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // EAGAIN is how a Unix socket reports a full queue. Any other error means that the
        // listener is not in the state the tests rely on.
        EXPECT_EQ(errno, EAGAIN);
        ::close(c);
        break;
      }
      waiting.push_back(c);
    }
    EXPECT_FALSE(waiting.empty());
    // Reaching 64 connections means that the loop ran out without a refusal, so the client would
    // not meet a full queue either.
    EXPECT_LT(waiting.size(), 64u) << "the queue never filled";
  }
  ~FullUnixListener() {
    for (int c : waiting) ::close(c);
    ::close(fd);
  }
};

// Reads from `fd` until a blank line ends a request head; false when the
// peer closes first or nothing comes within a few seconds.
bool readRequestHead(int fd) {
  // Collects all that was read, so a blank line split between two reads is still found. At most 64
  // reads of up to 1024 bytes are made, which ends the loop even if the peer keeps sending.
  std::string got;
  char buf[1024];
  for (int reads = 0; reads < 64 && got.find("\r\n\r\n") == std::string::npos; ++reads) {
    pollfd p{fd, POLLIN, 0};
    // The 5 seconds apply to each read, not to the whole head. A timeout gives 0 and an error -1,
    // and both count as failure.
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.find("\r\n\r\n") != std::string::npos;
}

// One case of a request that gets no answer: what it needs alive while the
// client runs, and the text expected.
struct Scene {
  // Keeps the fake daemons running until the client has returned. A case reads the port from here
  // after adding its server, because the port is chosen when the server starts to listen.
  std::vector<std::unique_ptr<FakeServer>> servers;
  std::unique_ptr<FullUnixListener> full;
  // Plain descriptors that must stay open during the request, such as bound sockets and queued
  // connections.
  std::vector<int> fds;
  Env env;
  // Stays at the defaults unless a case has to wait for a timeout, which it then shortens to 300
  // milliseconds.
  detail::Limits limits;
  std::string expected;
  bool prefixOnly = false;
  bool asNobody = false;  // run the client as an unprivileged user
  // The descriptors are closed first; the full listener and the servers follow when the members
  // are destroyed.
  ~Scene() {
    for (int fd : fds) ::close(fd);
  }
};

// setUp fills in the scene and is called by the test only. The table itself therefore makes no
// certificates and opens no sockets when the program starts.
struct NoAnswerCase {
  const char* name;
  std::function<void(Scene&, const fakedocker::TempDir&)> setUp;
};

// The URL as the client quotes it in its errors for TCP addresses, with authority as host and
// port. For Unix sockets kUrl plays this part.
std::string listUrl(const std::string& scheme, const std::string& authority) {
  return scheme + "://" + authority + "/v1.52/containers/json?all=1";
}

// The first label has 64 bytes, one more than DNS allows, so the lookup fails without depending on
// a name server. The ending .invalid is reserved for names that do not exist.
const std::string kLongLabelHost = std::string(64, 'a') + ".invalid";

// The texts fall into groups: no permission, a missing path or name, nobody accepting the
// connection, and failures after the connection was made. The last group quotes the method and
// URL; most of the others name the address from DOCKER_HOST.
const NoAnswerCase kNoAnswer[] = {
    {"plain HTTP to a TLS server",
     [](Scene& s, const fakedocker::TempDir&) {
       // The server expects TLS, while the environment has no DOCKER_CERT_PATH, so the client
       // sends plain HTTP.
       s.servers.push_back(
           FakeServer::OnLoopback(fakedocker::DaemonScript("1.52", "[]"), serverTls()));
       std::string authority = "127.0.0.1:" + std::to_string(s.servers[0]->Port());
       s.env["DOCKER_HOST"] = "tcp://" + authority;
       // The quoted bytes are what the server sends back to a plain request. Those that cannot be
       // printed appear as escapes, and the final F stands for itself.
       s.expected = "GET \"" + listUrl("http", authority) +
                    "\": malformed HTTP response \"\\x15\\x03\\x03\\x00\\x02\\x02F\".\n* Are you "
                    "trying to connect to a TLS-enabled daemon without TLS?";
     }},
    {"a client certificate of another CA",
     [](Scene& s, const fakedocker::TempDir&) {
       auto o = serverTls();
       o.badCertificateAlert = true;
       s.servers.push_back(FakeServer::OnLoopback(fakedocker::DaemonScript("1.52", "[]"), o));
       std::string authority = "127.0.0.1:" + std::to_string(s.servers[0]->Port());
       s.env["DOCKER_HOST"] = "tcp://" + authority;
       // These certificates come from another authority than the caFile which serverTls() gave the
       // server, so it turns the client away.
       s.env["DOCKER_CERT_PATH"] = certs().strangerDir;
       s.expected =
           "the server probably has client authentication (--tlsverify) enabled; check your TLS "
           "client certification settings: GET \"" +
           listUrl("https", authority) + "\": ";
       s.prefixOnly = true;
     }},
    {"no TLS 1.2 suite in common",
     [](Scene& s, const fakedocker::TempDir&) {
       auto o = serverTls();
       // TLS 1.3 has to be ruled out here: its suites are configured apart from those of TLS 1.2,
       // so the list below would not stop a 1.3 handshake.
       o.tls12Only = true;
       o.tls12Ciphers = "ECDHE-ECDSA-AES128-SHA256";
       s.servers.push_back(FakeServer::OnLoopback(fakedocker::DaemonScript("1.52", "[]"), o));
       std::string authority = "127.0.0.1:" + std::to_string(s.servers[0]->Port());
       s.env["DOCKER_HOST"] = "tcp://" + authority;
       s.env["DOCKER_CERT_PATH"] = certs().clientDir;
       // The hint about client authentication appears although the certificate is the right one:
       // the client gives it for this refused handshake as well.
       s.expected =
           "the server probably has client authentication (--tlsverify) enabled; check your TLS "
           "client certification settings: GET \"" +
           listUrl("https", authority) + "\": TLS handshake: ";
       s.prefixOnly = true;
     }},
    {"no permission on the socket",
     [](Scene& s, const fakedocker::TempDir& tmp) {
       // A socket file alone: the permission check comes before any listener
       // would, and no server thread may run while the client is forked off.
       std::string path = tmp / "docker.sock";
       s.fds.push_back(boundUnixSocket(path));
       // Both branches make connect(2) fail with a permission error. "nobody" cannot enter root's
       // directory, and any other user lacks the write permission that connecting to a socket of
       // mode 0 needs.
       if (::geteuid() == 0) {
         s.asNobody = true;  // root passes every permission check; the directory is root's, 0700
       } else {
         ::chmod(path.c_str(), 0);
       }
       s.env["DOCKER_HOST"] = "unix://" + path;
       s.expected = "permission denied while trying to connect to the docker API at unix://" + path;
     }},
    {"no such socket",
     [](Scene& s, const fakedocker::TempDir& tmp) {
       std::string path = tmp / "none.sock";
       s.env["DOCKER_HOST"] = "unix://" + path;
       s.expected = "failed to connect to the docker API at unix://" + path +
                    "; check if the path is correct and if the daemon is running: connect to " +
                    path + ": No such file or directory";
     }},
    {"no such directory",
     [](Scene& s, const fakedocker::TempDir& tmp) {
       // A missing directory gives the same system error as a missing file, and so the same text.
       std::string path = tmp / "none/docker.sock";
       s.env["DOCKER_HOST"] = "unix://" + path;
       s.expected = "failed to connect to the docker API at unix://" + path +
                    "; check if the path is correct and if the daemon is running: connect to " +
                    path + ": No such file or directory";
     }},
    {"a host name that cannot be resolved",
     [](Scene& s, const fakedocker::TempDir&) {
       // A label longer than 63 bytes never leaves the machine as a DNS query.
       s.env["DOCKER_HOST"] = "tcp://" + kLongLabelHost + ":2375";
       // What follows the colon is the resolver's own wording, which differs between systems, so
       // only the beginning is compared.
       s.expected = "failed to connect to the docker API at tcp://" + kLongLabelHost +
                    ":2375: lookup " + kLongLabelHost + ": ";
       s.prefixOnly = true;
     }},
    {"a socket nobody listens on",
     [](Scene& s, const fakedocker::TempDir& tmp) {
       std::string path = tmp / "stale.sock";
       // The file exists but nothing listens, so the connection is refused. The text asks whether
       // the daemon is running and does not doubt the path, unlike the two cases above.
       s.fds.push_back(boundUnixSocket(path));
       s.env["DOCKER_HOST"] = "unix://" + path;
       s.expected = "Cannot connect to the Docker daemon at unix://" + path +
                    ". Is the docker daemon running?";
     }},
    {"a Unix socket whose accept queue stays full",
     [](Scene& s, const fakedocker::TempDir& tmp) {
       std::string path = tmp / "busy.sock";
       s.full = std::make_unique<FullUnixListener>(path);
       s.env["DOCKER_HOST"] = "unix://" + path;
       // Nobody ever empties the queue, so only this limit ends the wait. The text is the same as
       // for a refused connection.
       s.limits.connect = std::chrono::milliseconds(300);
       s.expected = "Cannot connect to the Docker daemon at unix://" + path +
                    ". Is the docker daemon running?";
     }},
    {"a port nobody listens on",
     [](Scene& s, const fakedocker::TempDir&) {
       std::string address = "tcp://127.0.0.1:" + std::to_string(fakedocker::FreeLoopbackPort());
       s.env["DOCKER_HOST"] = address;
       s.expected =
           "Cannot connect to the Docker daemon at " + address + ". Is the docker daemon running?";
     }},
    {"a connection that is never accepted",
     [](Scene& s, const fakedocker::TempDir&) {
       // A listener whose accept queue is full drops further connection requests.
       int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
       // The port stays 0, so the kernel picks a free one at bind(2). getsockname(2) then writes
       // the chosen port into the same structure, for the connections below and the address given
       // to the client.
       sockaddr_in a{};
       a.sin_family = AF_INET;
       a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       socklen_t len = sizeof a;
       EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
       EXPECT_EQ(::listen(fd, 0), 0);
       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
       s.fds.push_back(fd);
       // More connections than a backlog of 0 holds. They are non-blocking because the later ones
       // never complete, and their results do not matter. The pause after the loop lets the first
       // handshakes finish, so that the queue is full before the client comes.
       for (int i = 0; i < 4; ++i) {
         int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
         s.fds.push_back(c);
       }
       ::usleep(50000);
       std::string address = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
       s.env["DOCKER_HOST"] = address;
       // Dropped connection requests are only repeated by the kernel and never refused, so without
       // a short limit the test would wait for a long time.
       s.limits.connect = std::chrono::milliseconds(300);
       s.expected =
           "Cannot connect to the Docker daemon at " + address + ". Is the docker daemon running?";
     }},
    {"a daemon that never answers",
     [](Scene& s, const fakedocker::TempDir& tmp) {
       s.servers.push_back(FakeServer::OnUnixSocket(
           tmp / "docker.sock", [](const RecordedRequest&) { return fakedocker::Hang(); }));
       s.env["DOCKER_HOST"] = s.servers[0]->Address();
       // The connection itself succeeds, so this is the limit that counts. The number appears in
       // the expected text, and the two must change together.
       s.limits.answer = std::chrono::milliseconds(300);
       s.expected = "error during connect: GET \"" + kUrl + "\": no answer within 300 milliseconds";
     }},
    {"a daemon that hangs up",
     [](Scene& s, const fakedocker::TempDir& tmp) {
       s.servers.push_back(FakeServer::OnUnixSocket(
           tmp / "docker.sock",
           [](const RecordedRequest&) { return fakedocker::CloseWithoutAnswer(); }));
       s.env["DOCKER_HOST"] = s.servers[0]->Address();
       s.expected = "error during connect: GET \"" + kUrl + "\": reading the answer: ";
       s.prefixOnly = true;
     }},
    {"a daemon certificate for another name",
     [](Scene& s, const fakedocker::TempDir&) {
       s.servers.push_back(FakeServer::OnLoopback(fakedocker::DaemonScript("1.52", "[]"),
                                                  serverTls(), "127.0.0.2"));
       std::string authority = "127.0.0.2:" + std::to_string(s.servers[0]->Port());
       s.env["DOCKER_HOST"] = "tcp://" + authority;
       s.env["DOCKER_CERT_PATH"] = certs().clientDir;
       // The name is checked during the handshake, so the client stops before it sends any HTTP.
       // Here it is the client that refuses, and the hint about client authentication is absent.
       s.expected = "error during connect: GET \"" + listUrl("https", authority) +
                    "\": TLS handshake: certificate verify failed";
       s.prefixOnly = true;
     }},
};

// Runs the client as "nobody" in a forked child; the failure text comes back
// through a pipe. Only safe while this process has no other thread.
std::string listAsNobody(const Env& env, detail::Limits limits) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Sent back when the change of user fails, so that the comparison in the test shows the
    // reason.
    std::string text = "could not become nobody";
    // The order matters: once the user ID is no longer root's, the groups cannot be changed any
    // more. Setting the real, effective and saved IDs together leaves no way back to root.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      text = textOf(listWith(env, limits));
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading goes on until the end of the pipe, which comes only when every write end is closed.
  // The parent must therefore have closed its own first, or it would wait forever.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The child is waited for only after the pipe is drained, so a long text cannot leave it stuck
  // in write(2) while the parent waits. If it died without writing, the text is empty and the test
  // fails.
  int status;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(ExchangeTest, RequestsWithoutAnAnswerGiveTheirTexts) {
  // Needed once for the whole table, since several of its cases use the certificates.
  REQUIRE_CERTS();
  for (const auto& c : kNoAnswer) {
    SCOPED_TRACE(c.name);
    // Declared before the scene, so that the scene's sockets and servers are gone before their
    // directory is removed.
    fakedocker::TempDir tmp;
    Scene s;
    // Set before setUp runs, so that a case could replace it. With a fixed version there are no
    // pings, and the failure reported is that of the list request.
    s.env["DOCKER_API_VERSION"] = "1.52";
    c.setUp(s, tmp);
    for (const auto& server : s.servers) ASSERT_TRUE(server->ok());
    // The fork is taken only for the permission case, which starts no server; the servers of
    // earlier cases, and with them their threads, ended with their scenes.
    std::string text =
        s.asNobody ? listAsNobody(s.env, s.limits) : textOf(listWith(s.env, s.limits));
    if (s.prefixOnly) {
      EXPECT_TRUE(text.starts_with(s.expected)) << text;
      EXPECT_GT(text.size(), s.expected.size());
    } else {
      EXPECT_EQ(text, s.expected);
    }
  }
}

// A daemon too busy to accept at once, whose queue is full when the client
// connects, takes the connection a moment later: the list comes.
TEST_F(ExchangeTest, ABusyDaemonThatAcceptsAMomentLaterIsListed) {
  // The queue is already full when the constructor returns, so the client cannot get in before the
  // thread below makes room.
  FullUnixListener listener(socketPath());
  std::string request;
  std::thread daemon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The queued connections are the test's own: they end, and are accepted
    // and dropped before the client's.
    for (int c : listener.waiting) ::close(c);
    // The number is needed for the loop below, and the vector is then cleared so that the
    // listener's destructor does not close these descriptors again.
    const std::size_t queued = listener.waiting.size();
    listener.waiting.clear();
    // Allows for the queued connections, the client's own and one to spare: with one connection
    // queued the loop runs at most three times.
    for (std::size_t i = 0; i <= queued + 1; ++i) {
      pollfd p{listener.fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // A queued connection was closed without sending anything, so reading its head fails and it
      // is dropped. The first one that brings a whole request is the client's.
      bool asked = readRequestHead(fd);
      if (asked) {
        std::string answer =
            http("HTTP/1.1 200 OK", "Content-Type: application/json\r\n", kTwoContainers);
        (void)!::write(fd, answer.data(), answer.size());
      }
      ::close(fd);
      if (asked) return;
    }
  });
  Result<List> r =
      listWith({{"DOCKER_HOST", "unix://" + socketPath()}, {"DOCKER_API_VERSION", "1.52"}});
  // The thread must be joined before any fatal check: returning from the test with a thread still
  // running would end the program. The 5 second polls make sure that the join comes back even if
  // the client never connects.
  daemon.join();
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(*r, kTwoSummaries);
}

// Beast refuses a status line without a reason phrase at its CR: the LF that
// comes later still makes it one to mend.
TEST_F(ExchangeTest, AStatusLineWithoutAReasonPhraseMayArriveInPieces) {
  // A socket handled by hand, since the test has to decide after which byte the answer pauses.
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socketPath().c_str(), socketPath().size() + 1);
  // Fatal checks are fine up to here, because the thread has not been started yet.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::thread daemon([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (readRequestHead(fd)) {
      std::string answer =
          http("HTTP/1.1 200", "Content-Type: application/json\r\n", kTwoContainers);
      // For "HTTP/1.1 200" this is 13: the 12 characters of the status line and the CR. The LF
      // opens the second piece.
      const std::size_t cr = answer.find('\r') + 1;  // up to the CR, then the rest
      (void)!::write(fd, answer.data(), cr);
      // Gives the client time to read and judge the first piece alone; without the pause both
      // could arrive in one read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)!::write(fd, answer.data() + cr, answer.size() - cr);
    }
    ::close(fd);
  });
  Result<List> r =
      listWith({{"DOCKER_HOST", "unix://" + socketPath()}, {"DOCKER_API_VERSION", "1.52"}});
  // The thread uses the listening socket, so it has to end before the socket is closed.
  daemon.join();
  ::close(lfd);
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(*r, kTwoSummaries);
}

// The three attempts are the two pings and the list, not repeats of one request. Failed pings do
// not end the call: the list is still sent, under 1.52.
TEST_F(ExchangeTest, AnUnreachableDaemonIsTriedThreeTimes) {
  auto fake = FakeServer::OnUnixSocket(
      socketPath(), [](const RecordedRequest&) { return fakedocker::CloseWithoutAnswer(); });
  ASSERT_TRUE(fake->ok());
  Result<List> r = listWith({{"DOCKER_HOST", fake->Address()}});
  ASSERT_FALSE(r.ok());
  // As many connections as requests, so no request was silently sent a second time.
  EXPECT_EQ(fake->Connections(), 3);
  EXPECT_EQ(fake->RequestLines(), (Lines{"HEAD /_ping", "GET /_ping", kList}));
}

// --- TLS ------------------------------------------------------------------

TEST_F(ExchangeTest, TlsVerifiesTheDaemonAndSendsItsName) {
  REQUIRE_CERTS();
  struct {
    const char* name;
    std::function<std::string(const FakeServer&)> address;
    bool tls12Only;
    // The name the client must send in the TLS handshake (SNI). It is empty for an IP address,
    // because SNI carries host names only.
    const char* serverName;
  } cases[] = {
      {"host name",
       [](const FakeServer& f) { return "tcp://localhost:" + std::to_string(f.Port()); }, false,
       "localhost"},
      {"address, no SNI",
       [](const FakeServer& f) { return "tcp://127.0.0.1:" + std::to_string(f.Port()); }, false,
       ""},
      {"TLS 1.2", [](const FakeServer& f) { return "tcp://localhost:" + std::to_string(f.Port()); },
       true, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = serverTls();
    o.tls12Only = c.tls12Only;
    auto fake = FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", kTwoContainers), o);
    ASSERT_TRUE(fake->ok());
    // No version is set, so the ping as well as the list has to pass through TLS.
    Result<List> r =
        listWith({{"DOCKER_HOST", c.address(*fake)}, {"DOCKER_CERT_PATH", certs().clientDir}});
    ASSERT_TRUE(r.ok()) << r.failure().text;
    EXPECT_EQ(*r, kTwoSummaries);
    // Makes sure that the loop below has something to check; over an empty record it would pass
    // without testing anything.
    ASSERT_EQ(fake->Requests().size(), 2u);
    for (const auto& req : fake->Requests()) EXPECT_EQ(req.serverName, c.serverName);
  }
}

// A socket path gives no host name to verify, so the client checks the certificate against the
// same name that it sends as Host over Unix sockets.
TEST_F(ExchangeTest, TlsOverAUnixSocketIsForThePlaceholderName) {
  REQUIRE_CERTS();
  auto fake =
      FakeServer::OnUnixSocket(socketPath(), fakedocker::DaemonScript("1.47", "[]"), serverTls());
  ASSERT_TRUE(fake->ok());
  Result<List> r =
      listWith({{"DOCKER_HOST", fake->Address()}, {"DOCKER_CERT_PATH", certs().clientDir}});
  ASSERT_TRUE(r.ok()) << r.failure().text;
  ASSERT_EQ(fake->Requests().size(), 2u);
  EXPECT_EQ(fake->Requests()[1].serverName, "docker.localhost");
}

TEST(DefaultAddressTest, TlsWithoutAnAddressUsesTheDefaultSocket) {
  // With a real socket in place the client would talk to the machine's own daemon, and the
  // expected "No such file" could not occur.
  if (::access("/var/run/docker.sock", F_OK) == 0) GTEST_SKIP() << "a Docker socket exists here";
  REQUIRE_CERTS();
  // DOCKER_HOST is left out on purpose. The connection fails before any TLS starts, so the text is
  // the one for a missing socket.
  Result<List> r =
      listWith({{"DOCKER_CERT_PATH", certs().clientDir}, {"DOCKER_API_VERSION", "1.52"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.failure().text,
      "failed to connect to the docker API at unix:///var/run/docker.sock; check if the path "
      "is correct and if the daemon is running: connect to /var/run/docker.sock: No such file "
      "or directory");
}

// --- Proxies --------------------------------------------------------------

TEST_F(ExchangeTest, PlainRequestsGoToTheProxyInAbsoluteForm) {
  // The fake daemon plays the proxy and answers the requests itself. Nothing has to resolve
  // docker.test: the name is only passed on to the proxy.
  auto proxy = FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", kTwoContainers));
  ASSERT_TRUE(proxy->ok());
  const std::string port = std::to_string(proxy->Port());
  struct {
    const char* name;
    Env env;
    // The expected Proxy-Authorization header, built from the user and password in the proxy's
    // URL; nullopt means that the header must be absent.
    std::optional<std::string> authorization;
  } cases[] = {
      {"without a scheme", {{"HTTP_PROXY", "127.0.0.1:" + port}}, std::nullopt},
      {"lower case, with credentials",
       {{"http_proxy", "http://u:p@127.0.0.1:" + port}},
       "Basic dTpw"},
      {"the TLS proxy is not for plain requests",
       {{"HTTP_PROXY", "127.0.0.1:" + port}, {"HTTPS_PROXY", "127.0.0.1:1"}},
       std::nullopt},
      {"NO_PROXY for another host",
       {{"HTTP_PROXY", "127.0.0.1:" + port}, {"NO_PROXY", "other.test,.example"}},
       std::nullopt},
  };
  // The proxy is shared by all the cases, so this marks the end of the requests already checked.
  // Each case adds two, a ping and a list.
  std::size_t seen = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.env["DOCKER_HOST"] = "tcp://docker.test:2375";
    Result<List> r = listWith(c.env);
    ASSERT_TRUE(r.ok()) << r.failure().text;
    EXPECT_EQ(*r, kTwoSummaries);
    auto requests = proxy->Requests();
    ASSERT_EQ(requests.size(), seen + 2);
    EXPECT_EQ(requests[seen].Line(), "HEAD http://docker.test:2375/_ping");
    EXPECT_EQ(requests[seen + 1].Line(), "GET http://docker.test:2375/v1.47/containers/json?all=1");
    for (std::size_t i = seen; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Header("Host"), "docker.test:2375");
      EXPECT_EQ(requests[i].Header("Proxy-Authorization"), c.authorization);
    }
    seen = requests.size();
  }
}

// For a TLS daemon the client asks the proxy for a tunnel and makes its handshake through it, so
// the proxy sees the name and port but none of the requests.
TEST_F(ExchangeTest, TlsGoesThroughAConnectTunnel) {
  REQUIRE_CERTS();
  auto daemon =
      FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", kTwoContainers), serverTls());
  ASSERT_TRUE(daemon->ok());
  // The handler answers with an error, so a request sent to the proxy outside a tunnel would make
  // the list fail. The second argument is the port where the tunnels end, whatever name was asked
  // for.
  auto proxy =
      FakeServer::Proxy([](const RecordedRequest&) { return Answer(500, "No"); }, daemon->Port());
  ASSERT_TRUE(proxy->ok());
  // HTTP_PROXY names a port where no proxy is set up, so choosing it in place of HTTPS_PROXY would
  // break the list.
  Result<List> r = listWith({{"DOCKER_HOST", "tcp://docker.test:2376"},
                             {"DOCKER_CERT_PATH", certs().clientDir},
                             {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy->Port())},
                             {"HTTP_PROXY", "http://127.0.0.1:1"}});
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(*r, kTwoSummaries);
  // Two tunnels, because the ping and the list each use a connection of their own.
  EXPECT_EQ(proxy->RequestLines(), (Lines{"CONNECT docker.test:2376", "CONNECT docker.test:2376"}));
  for (const auto& req : proxy->Requests()) EXPECT_EQ(req.Header("Host"), "docker.test:2376");
  EXPECT_EQ(daemon->RequestLines(), (Lines{"HEAD /_ping", "GET /v1.47/containers/json?all=1"}));
  // Inside the tunnel both the Host header and the TLS name are those of the daemon, not of the
  // proxy.
  for (const auto& req : daemon->Requests()) {
    EXPECT_EQ(req.Header("Host"), "docker.test:2376");
    EXPECT_EQ(req.serverName, "docker.test");
  }
}

// Both spellings of the local host must bypass a configured proxy even though NO_PROXY is not set.
TEST_F(ExchangeTest, LoopbackNeverGoesThroughTheProxy) {
  auto proxy = FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", "[]"));
  auto daemon = FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", kTwoContainers));
  ASSERT_TRUE(proxy->ok() && daemon->ok());
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy->Port());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Result<List> r = listWith(
        {{"DOCKER_HOST", "tcp://" + std::string(host) + ":" + std::to_string(daemon->Port())},
         {"HTTP_PROXY", proxyUrl}});
    ASSERT_TRUE(r.ok()) << r.failure().text;
  }
  // The two counts decide this test, since a list could be had from either server. The daemon must
  // see 4 requests, a ping and a list for each of the 2 host names.
  EXPECT_EQ(proxy->Requests().size(), 0u);
  EXPECT_EQ(daemon->Requests().size(), 4u);
}

// When the proxy cannot be reached, the text must point to it and not ask whether the Docker
// daemon is running. The system's own reason follows the last colon and is left open.
TEST_F(ExchangeTest, AProxyThatCannotBeReachedIsNamed) {
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(fakedocker::FreeLoopbackPort());
  Result<List> r = listWith({{"DOCKER_HOST", "tcp://docker.test:2375"},
                             {"DOCKER_API_VERSION", "1.52"},
                             {"HTTP_PROXY", proxyAddress}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.failure().text.starts_with(
      "error during connect: GET \"http://docker.test:2375/v1.52/containers/json?all=1\": proxy " +
      proxyAddress + ": connect " + proxyAddress + ": "))
      << r.failure().text;
}

}  // namespace
}  // namespace dockerclient
