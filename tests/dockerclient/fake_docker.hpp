// A scripted stand-in for the Docker daemon (and for an HTTP proxy) on a Unix
// socket or on loopback TCP, plain or TLS. It records every request it reads
// and answers each with what the test's script returns.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakedocker {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string serverName;                                    // TLS SNI, empty when none was sent

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  std::string Line() const { return method + " " + target; }
};

// What the fake sends back for one request.
struct Reply {
  enum class Kind { kSend, kClose, kHang };
  Kind kind = Kind::kSend;
  std::string raw;  // the bytes to send, exactly
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A whole answer with a Content-Length (a HEAD answer announces the body
// length but carries none).
Reply Answer(unsigned status, std::string_view reason, const Headers& headers = {},
             std::string_view body = {});
Reply Raw(std::string bytes);
Reply CloseWithoutAnswer();
// Reads the request and then sends nothing until the client leaves.
Reply Hang();

using Script = std::function<Reply(const RecordedRequest&)>;

// A daemon that offers `apiVersion` ("" for none) on its ping and answers the
// list request (any path ending in "/containers/json") with `listBody`.
Script DaemonScript(std::string apiVersion, std::string listBody);

struct TlsOptions {
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;          // not empty: a client certificate from this CA is required
  bool badCertificateAlert = false;  // refuse a client certificate with "bad certificate"
  bool tls12Only = false;
  std::string tls12Ciphers;  // empty: OpenSSL's default
};

class FakeServer {
 public:
  // Listens on the Unix socket `path` (created; removed again on destruction).
  static std::unique_ptr<FakeServer> OnUnixSocket(const std::string& path, Script script,
                                                  std::optional<TlsOptions> tls = {});
  // Listens on `host` ("127.0.0.1", "::1", ...) at a free port.
  static std::unique_ptr<FakeServer> OnLoopback(Script script, std::optional<TlsOptions> tls = {},
                                                const std::string& host = "127.0.0.1");
  // An HTTP proxy on 127.0.0.1: CONNECT requests are answered 200 and tunnelled
  // to 127.0.0.1:`tunnelPort`; other requests go to `script`.
  static std::unique_ptr<FakeServer> Proxy(Script script, int tunnelPort);

  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  int Port() const { return port_; }
  // The DOCKER_HOST value that names this server.
  std::string Address() const;
  std::vector<RecordedRequest> Requests() const;
  std::vector<std::string> RequestLines() const;
  int Connections() const { return connections_.load(); }
  // Connections that the client ended itself after its answer, having read
  // all of it.
  int EndedByClient() const { return endedByClient_.load(); }

  struct Impl;

 private:
  FakeServer() = default;
  void start();
  void acceptLoop();
  void serve(int fd);

  Script script_;
  std::optional<TlsOptions> tlsOptions_;
  void* sslCtx_ = nullptr;  // SSL_CTX*, kept out of this header
  int tunnelPort_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::string host_;
  std::string unixPath_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> endedByClient_{0};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Certificates made with the openssl command for the TLS tests.
struct Certificates {
  std::string dir;
  std::string caFile;                 // the CA that signed server and client
  std::string serverCert, serverKey;  // docker.test, localhost, docker.localhost, 127.0.0.1, ::1
  std::string clientDir;              // ca.pem, cert.pem, key.pem: a valid DOCKER_CERT_PATH
  std::string strangerDir;            // ca.pem of the right CA, but cert and key of another CA
  std::string otherCaFile;            // the other CA
  std::string error;                  // why making them failed, empty on success
};

// Makes them in `dir` (which must exist). Reports failure in `error`.
Certificates MakeCertificates(const std::string& dir);

// Makes a fresh directory "<base>/<prefix>XXXXXX" for tests that put Unix
// sockets in it, and returns its path (empty on failure). The base is TMPDIR
// when that is short, /tmp otherwise: a socket's whole path must fit in
// sun_path (108 bytes), and the names under the directory need room too.
std::string MakeShortTempDir(std::string_view prefix);

// A fresh temporary directory (MakeShortTempDir), removed with its contents
// on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago (0 when none could be had).
int FreeLoopbackPort();

// HeldLoopbackPort is a loopback TCP port that stays bound in this process,
// never listening, until it ends (0 when none could be had). With
// SO_REUSEADDR on both sides, a server may still bind and listen on it; no
// other process is given it meanwhile, neither by a bind to port 0 nor as
// the source port of a connection.
int HeldLoopbackPort();

// Writes `text` to `path`; false on failure.
bool WriteFile(const std::string& path, std::string_view text);

// Runs a shell command line with its output sent to `log`; its exit status.
int RunShell(const std::string& command, std::string* log = nullptr);

}  // namespace fakedocker
