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
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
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
  std::string skipReason;    // what this machine lacks for a daemon
  std::string failure;       // why the daemon, though possible here, is not there
  std::string noContainers;  // why it has no containers to list (it may still answer)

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
    rc = fakedocker::RunShell(
        kScript + " seed " + shellQuoted(socket) + " " + shellQuoted(dir.path()), &log);
    // Where containers cannot be made (a chroot), the daemon still answers:
    // only the cases that list containers skip.
    if (rc == 77) {
      noContainers = log;
    } else if (rc != 0) {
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
  if (!d.noContainers.empty()) GTEST_SKIP() << d.noContainers;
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

// The TLS alert that the daemon at `tcp` ("tcp://127.0.0.1:PORT") sends to a
// client presenting the certificate in `certDir`, seen by OpenSSL on its
// own; -1 when none came, with the reason in `why`. The alert may come
// during the handshake (TLS 1.2) or after it, on the first read (TLS 1.3).
int alertFromDaemon(const std::string& tcp, const std::string& certDir, std::string* why) {
  unsigned port = 0;
  if (std::sscanf(tcp.c_str(), "tcp://127.0.0.1:%u", &port) != 1) {
    *why = "not a loopback address: " + tcp;
    return -1;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, (certDir + "/cert.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (certDir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    *why = "cannot load the client certificate of " + certDir;
    return -1;
  }
  static int alert;
  alert = -1;
  SSL_CTX_set_info_callback(ctx, [](const SSL*, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) && alert < 0) alert = value & 0xff;
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};  // bounds every read and write of the exchange
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    SSL_CTX_free(ctx);
    *why = "cannot connect to " + tcp;
    return -1;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Only read after the handshake, never write: a request that reaches the
  // daemon before it closes would be unread there, and a socket closed with
  // unread data is reset, which can drop the alert still queued to us (a
  // client slowed by an emulator got there first).
  if (SSL_connect(ssl) == 1) {
    char buf[512];
    SSL_read(ssl, buf, sizeof buf);
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  if (alert < 0) *why = "the daemon sent no alert";
  return alert;
}

// Which text the refusal gets depends on the alert the daemon sends: Debian
// 12's dockerd sends bad_certificate (42), Debian 13's unknown_ca (48). Only
// handshake_failure (40) and bad_certificate point at client authentication;
// any other alert is reported as it came.
TEST_F(TlsDaemonTest, RefusesACertificateOfAnotherAuthority) {
  std::string why;
  const int alert = alertFromDaemon(daemon_->tcp, certs_->strangerDir, &why);
  ASSERT_GE(alert, 0) << why;
  Result<List> r = listWith({{"DOCKER_HOST", daemon_->tcp},
                             {"DOCKER_CERT_PATH", certs_->strangerDir},
                             {"DOCKER_API_VERSION", "1.41"}});
  ASSERT_FALSE(r.ok());
  SCOPED_TRACE("alert " + std::to_string(alert) + ": " + r.failure().text);
  const std::string hint =
      "the server probably has client authentication (--tlsverify) enabled; check your TLS client "
      "certification settings: ";
  if (alert == SSL_AD_HANDSHAKE_FAILURE || alert == SSL_AD_BAD_CERTIFICATE) {
    EXPECT_TRUE(r.failure().text.starts_with(hint));
  } else {
    EXPECT_TRUE(r.failure().text.starts_with("error during connect: "));
  }
  // The cause itself follows, whichever the text.
  EXPECT_NE(r.failure().text.find("alert"), std::string::npos);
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
