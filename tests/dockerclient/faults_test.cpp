// A misbehaving daemon: answers cut short, garbage, bodies that never end or
// never come, huge lists, and TLS peers that must not be trusted. Each ends in
// a failure that names the problem within the bounds, or in a correct list.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "dockerclient/detail/client.hpp"
#include "dockerclient/dockerclient.hpp"
#include "dockerclient/fake_docker.hpp"

namespace dockerclient {
namespace {

using namespace std::chrono_literals;
using fakedocker::FakeServer;
using fakedocker::Raw;
using Env = std::map<std::string, std::string>;
using List = std::vector<ContainerSummary>;

// Short bounds so that hanging daemons fail quickly here; the program's own
// bound is the same code with a longer figure.
const detail::Limits kTestLimits{.connect = 5s, .answer = 2s};

Result<List> listWith(const Env& env) {
  Result<Client> c = detail::fromLookup(
      [env](std::string_view name) {
        auto it = env.find(std::string(name));
        return it == env.end() ? std::string() : it->second;
      },
      kTestLimits);
  if (!c) return c.failure();
  return c->ListContainers();
}

std::string manyContainers(int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i) body += ",";
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    body += R"({"Id":")" + std::string(id) + R"(","Names":["/c)" + std::to_string(i) +
            R"("],"Image":"busybox:latest","ImageID":"sha256:)" + std::string(64, 'a') +
            R"(","Command":"/bin/sh -c 'sleep 3600'","Created":1700000000,"Ports":[],)"
            R"("Labels":{"com.example.role":"worker","com.example.index":")" +
            std::to_string(i) +
            R"("},"State":"running","Status":"Up 3 hours","HostConfig":{"NetworkMode":"none"},)"
            R"("NetworkSettings":{"Networks":{}},"Mounts":[]})";
  }
  return body + "]";
}

TEST(DaemonFaults, EndInAFailureThatNamesTheProblemOrInTheList) {
  struct Case {
    const char* name;
    fakedocker::Reply reply;
    std::string failureContains;  // empty: a list is expected
    std::size_t containers = 0;
  } cases[] = {
      {"cut off in the head", Raw("HTTP/1.1 200 OK\r\nContent-Ty"), "error during connect"},
      {"cut off in the body",
       Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
           "100\r\n\r\n[{\"Id\""),
       "reading the answer's body: partial message"},
      {"garbage instead of HTTP", Raw("\x16\x03\x01\x02\x00garbage\r\n\r\n"),
       "Are you trying to connect to a TLS-enabled daemon without TLS?"},
      // Status lines that no missing reason phrase explains stay refused.
      {"a status code of four digits", Raw("HTTP/1.1 2000\r\nContent-Length: 2\r\n\r\n[]"),
       "malformed HTTP response \"HTTP/1.1 2000\\r\""},
      {"a bare CR after the status code", Raw("HTTP/1.1 200\rContent-Length: 2\r\n\r\n[]"),
       "reading the answer: bad status"},
      {"an answer that ends after the status code's CR", Raw("HTTP/1.1 200\r"),
       "reading the answer: bad status"},
      {"an answer that never comes", fakedocker::Hang(), "within"},
      {"a body that stops coming",
       Raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n[{\"Id\":\"x\"}"),
       "within 2 seconds"},
      {"10,000 containers", Raw(""), "", 10000},
  };
  // The stalled body is held open by a Hang-like script below; the last case
  // is answered with a generated list.
  const std::string big = manyContainers(10000);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakedocker::TempDir tmp;
    std::string name = c.name;
    fakedocker::Script script = [&](const fakedocker::RecordedRequest&) {
      if (name == "10,000 containers")
        return fakedocker::Answer(200, "OK", {{"Content-Type", "application/json"}}, big);
      if (name == "a body that stops coming") {
        // Sends part of the body, then nothing while the client waits.
        fakedocker::Reply r = c.reply;
        r.kind = fakedocker::Reply::Kind::kHang;
        return r;
      }
      return c.reply;
    };
    auto fake = FakeServer::OnUnixSocket(tmp / "d.sock", script);
    ASSERT_TRUE(fake->ok());
    auto t0 = std::chrono::steady_clock::now();
    auto r = listWith({{"DOCKER_HOST", fake->Address()}, {"DOCKER_API_VERSION", "1.52"}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    if (c.containers) {
      ASSERT_TRUE(r.ok()) << r.failure().text;
      ASSERT_EQ(r->size(), c.containers);
      EXPECT_EQ((*r)[9999].firstName, "/c9999");
      EXPECT_EQ((*r)[9999].status, "Up 3 hours");
      EXPECT_GT(big.size(), 4u << 20);  // megabytes of JSON
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.failure().text.empty());
    if (!c.failureContains.empty()) {
      EXPECT_NE(r.failure().text.find(c.failureContains), std::string::npos) << r.failure().text;
    }
  }
}

// A body that never ends: chunks keep coming until the client gives up.
TEST(DaemonFaults, ANeverEndingBodyIsCutOff) {
  fakedocker::TempDir tmp;
  std::string path = tmp / "endless.sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    (void)!read(fd, buf, sizeof buf);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(fd);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = listWith({{"DOCKER_HOST", "unix://" + path}, {"DOCKER_API_VERSION", "1.52"}});
  stop = true;
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.failure().text.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

// TLS peers that must not be trusted: a certificate for another name, and one
// from an authority the client does not know.
TEST(DaemonFaults, UntrustedTlsDaemonsAreClearFailures) {
  fakedocker::TempDir dir;
  auto certs = fakedocker::MakeCertificates(dir.path());
  ASSERT_TRUE(certs.error.empty()) << certs.error;
  fakedocker::TlsOptions tls;
  tls.certFile = certs.serverCert;
  tls.keyFile = certs.serverKey;

  // The certificate names 127.0.0.1 but not 127.0.0.2.
  auto other = FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", "[]"), tls, "127.0.0.2");
  ASSERT_TRUE(other->ok());
  auto wrongName = listWith({{"DOCKER_HOST", "tcp://127.0.0.2:" + std::to_string(other->Port())},
                             {"DOCKER_CERT_PATH", certs.clientDir}});
  ASSERT_FALSE(wrongName.ok());
  EXPECT_NE(wrongName.failure().text.find("certificate"), std::string::npos)
      << wrongName.failure().text;
  EXPECT_TRUE(other->Requests().empty());  // nothing was sent to it

  // The client trusts only another authority.
  std::string strange = dir / "strange-ca";
  std::filesystem::create_directory(strange);
  std::filesystem::copy_file(certs.otherCaFile, strange + "/ca.pem");
  std::filesystem::copy_file(certs.clientDir + "/cert.pem", strange + "/cert.pem");
  std::filesystem::copy_file(certs.clientDir + "/key.pem", strange + "/key.pem");
  auto good = FakeServer::OnLoopback(fakedocker::DaemonScript("1.47", "[]"), tls);
  auto unknown = listWith({{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(good->Port())},
                           {"DOCKER_CERT_PATH", strange}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.failure().text.find("certificate"), std::string::npos)
      << unknown.failure().text;
  EXPECT_TRUE(good->Requests().empty());
}

}  // namespace
}  // namespace dockerclient
