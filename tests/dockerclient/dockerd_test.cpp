// The client against real, private Docker daemons: one on a Unix socket and
// one that requires TLS client certificates on loopback TCP. Each suite starts
// its daemon once and stops it (by its pid) at the end. Where this machine
// lacks what a private daemon needs (root, dockerd, its own root) the tests
// are skipped, naming why; a daemon that is there and fails fails them.
//
// The daemons are listed with DOCKER_API_VERSION=1.41, which Debian 12's
// (API 1.41) and Debian 13's (1.45) both speak. Without it, Debian 12's is
// below the lowest version the client negotiates, and its own refusal of 1.52
// is what the client reports; Debian 13's is within the range and lists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "dockerclient/detail/client.hpp"
#include "dockerclient/dockerclient.hpp"
#include "dockerclient/fake_docker.hpp"

#ifndef HOSTAGENT_PRIVATE_DOCKERD
#error "HOSTAGENT_PRIVATE_DOCKERD must name scripts/lib/private-dockerd.sh"
#endif

namespace dockerclient {
namespace {

using Env = std::map<std::string, std::string>;
using List = std::vector<ContainerSummary>;

const std::string kScript = HOSTAGENT_PRIVATE_DOCKERD;

std::string shellQuoted(const std::string& s) {
  return "'" + s + "'";
}

Result<List> listWith(const Env& env) {
  Result<Client> c = detail::fromLookup([&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
  if (!c) return c.failure();
  return c->ListContainers();
}

// One private daemon, started by the script and stopped by its pid.
struct PrivateDaemon {
  fakedocker::TempDir dir;
  std::string pid, socket, tcp;
  std::string skipReason;  // what this machine lacks for a daemon
  std::string failure;     // why the daemon, though possible here, is not there

  void start(const std::string& options) {
    if (::geteuid() != 0) {
      skipReason = "a private dockerd needs root";
      return;
    }
    std::string out;
    int rc = fakedocker::RunShell(kScript + " start " + shellQuoted(dir.path()) + " " + options +
                                      " --owner " + std::to_string(::getpid()),
                                  &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("pid=")) pid = line.substr(4);
      if (line.starts_with("socket=")) socket = line.substr(7);
      if (line.starts_with("tcp=")) tcp = line.substr(4);
    }
    if (rc == 77) {
      skipReason = out;
      return;
    }
    if (rc != 0 || pid.empty() || socket.empty()) {
      failure = "the private dockerd did not start: " + out;
      pid.clear();
      return;
    }
    std::string log;
    if (fakedocker::RunShell(
            kScript + " seed " + shellQuoted(socket) + " " + shellQuoted(dir.path()), &log) != 0) {
      failure = "the private dockerd did not create its containers: " + log;
    }
  }

  // For each test's SetUp: skips where a daemon cannot be had here, fails
  // where it should have started and did not.
  void check() const {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    if (!failure.empty()) GTEST_FAIL() << failure;
  }

  ~PrivateDaemon() {
    if (!pid.empty())
      fakedocker::RunShell(kScript + " stop " + pid + " " + shellQuoted(dir.path()));
  }

  // What the daemon's own command line lists: id, names, image and status.
  std::vector<std::vector<std::string>> ps() const {
    std::string out;
    fakedocker::RunShell(
        kScript + " cli " + shellQuoted(socket) +
            " ps -a --no-trunc --format '{{.ID}}|{{.Names}}|{{.Image}}|{{.Status}}'",
        &out);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, '|');) fields.push_back(field);
      if (fields.size() == 4) rows.push_back(fields);
    }
    return rows;
  }
};

// Our list must be what the daemon's command line shows, read just before
// and just after it (a status such as "Exited (0) 2 seconds ago" moves on).
void expectListMatches(const PrivateDaemon& d, const Env& env) {
  auto before = d.ps();
  Result<List> r = listWith(env);
  auto after = d.ps();
  ASSERT_TRUE(r.ok()) << r.failure().text;
  ASSERT_FALSE(before.empty()) << "the daemon lists no containers";
  ASSERT_EQ(r->size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i][1]);
    const ContainerSummary& c = (*r)[i];
    EXPECT_EQ(c.id, before[i][0]);
    EXPECT_EQ(c.firstName, "/" + before[i][1]);  // the command line drops the "/"
    EXPECT_EQ(c.image, before[i][2]);
    if (c.status != before[i][3]) {
      ASSERT_EQ(after.size(), before.size());
      EXPECT_EQ(c.status, after[i][3]);
    }
  }
}

class PlainDaemonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new PrivateDaemon();
    daemon_->start("");
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override { daemon_->check(); }
  static PrivateDaemon* daemon_;
};
PrivateDaemon* PlainDaemonTest::daemon_ = nullptr;

TEST_F(PlainDaemonTest, ListsWhatTheDaemonReportsUnderItsVersion) {
  expectListMatches(*daemon_,
                    {{"DOCKER_HOST", "unix://" + daemon_->socket}, {"DOCKER_API_VERSION", "1.41"}});
}

TEST_F(PlainDaemonTest, WithoutAVersionTheClientNegotiatesOrReportsTheRefusal) {
  std::string version;
  fakedocker::RunShell(
      "curl -s --unix-socket " + shellQuoted(daemon_->socket) + " http://docker.localhost/version",
      &version);
  const std::string apiKey = "\"ApiVersion\":\"";
  auto api = version.find(apiKey);
  ASSERT_NE(api, std::string::npos) << version;
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(version.c_str() + api + apiKey.size(), "%u.%u", &major, &minor), 2);
  if (major > 1 || minor >= 44) {
    // Nothing to refuse: the client negotiates the daemon's version.
    expectListMatches(*daemon_, {{"DOCKER_HOST", "unix://" + daemon_->socket}});
    return;
  }
  // The daemon's own words for the request the client sends.
  std::string body;
  fakedocker::RunShell("curl -s --unix-socket " + shellQuoted(daemon_->socket) +
                           " 'http://docker.localhost/v1.52/containers/json?all=1'",
                       &body);
  const std::string key = "\"message\":\"";
  auto at = body.find(key);
  ASSERT_NE(at, std::string::npos) << body;
  std::string message =
      body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());

  Result<List> r = listWith({{"DOCKER_HOST", "unix://" + daemon_->socket}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().text, "Error response from daemon: " + message);
  EXPECT_TRUE(message.starts_with("client version 1.52 is too new")) << message;
}

class TlsDaemonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new PrivateDaemon();
    certs_ = new fakedocker::Certificates(fakedocker::MakeCertificates(daemon_->dir.path()));
    if (!certs_->error.empty()) {
      daemon_->failure = certs_->error;
      return;
    }
    daemon_->start("--tlsverify " + shellQuoted(certs_->caFile) + " " +
                   shellQuoted(certs_->serverCert) + " " + shellQuoted(certs_->serverKey) + " " +
                   std::to_string(fakedocker::FreeLoopbackPort()));
    if (daemon_->skipReason.empty() && daemon_->failure.empty() && daemon_->tcp.empty())
      daemon_->failure = "the private dockerd names no TCP address";
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete certs_;
  }
  void SetUp() override { daemon_->check(); }
  static PrivateDaemon* daemon_;
  static fakedocker::Certificates* certs_;
};
PrivateDaemon* TlsDaemonTest::daemon_ = nullptr;
fakedocker::Certificates* TlsDaemonTest::certs_ = nullptr;

TEST_F(TlsDaemonTest, ListsOverTlsWithTheClientCertificate) {
  expectListMatches(*daemon_, {{"DOCKER_HOST", daemon_->tcp},
                               {"DOCKER_CERT_PATH", certs_->clientDir},
                               {"DOCKER_API_VERSION", "1.41"}});
}

TEST_F(TlsDaemonTest, RefusesACertificateOfAnotherAuthority) {
  Result<List> r = listWith({{"DOCKER_HOST", daemon_->tcp},
                             {"DOCKER_CERT_PATH", certs_->strangerDir},
                             {"DOCKER_API_VERSION", "1.41"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.failure().text.starts_with(
      "the server probably has client authentication (--tlsverify) enabled; check your TLS client "
      "certification settings: "))
      << r.failure().text;
}

TEST_F(TlsDaemonTest, APlainClientIsToldByTheDaemon) {
  // This daemon answers plain HTTP on its TLS port with an HTTP error of its own.
  Result<List> r = listWith({{"DOCKER_HOST", daemon_->tcp}, {"DOCKER_API_VERSION", "1.41"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().text,
            "Error response from daemon: Client sent an HTTP request to an HTTPS server.");
}

}  // namespace
}  // namespace dockerclient
