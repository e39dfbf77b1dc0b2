/*
 * Runs an in-process HTTP server that tests can script to play a Docker daemon, a TLS endpoint or
 * a CONNECT proxy, and supplies the certificates, temporary directories, ports and shell commands
 * they need around it. A factory binds and listens, then start() builds the TLS context and the
 * wake pipe and launches the accept thread. Each accepted connection gets a thread of its own in
 * serve(), which reads one request, records it under mu_, and then either tunnels or carries out
 * the Reply the script returns. Shutdown rests on stopping_ and the wake pipe, which the polling
 * loops watch, so the destructor can join every thread before it frees what they share.
 */
#include "dockerclient/fake_docker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fakedocker {
namespace {

using Clock = std::chrono::steady_clock;
// Every wait of the fake is bounded by this, so a confused client cannot keep
// a test alive.
constexpr auto kIoLimit = std::chrono::seconds(20);
constexpr std::size_t kMaxRequestHeader = 65536;

// The cast to unsigned char matters: std::tolower is undefined for a negative char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A connection, plain or TLS, with reads that give up when the server stops
// or the peer stays silent for too long.
class Conn {
 public:
  // Takes over `fd` and `ssl`, which the destructor releases; `stopping` and `wakeFd` are borrowed
  // and must outlive the connection.
  Conn(int fd, SSL* ssl, const std::atomic<bool>& stopping, int wakeFd)
      : fd_(fd), ssl_(ssl), stopping_(stopping), wakeFd_(wakeFd) {}
  ~Conn() {
    // SSL_free comes first because it may still refer to the socket; it leaves a descriptor given
    // by SSL_set_fd open, so the close below is the only one.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }

  // Waits until the socket is readable (true) or the server stops, the limit
  // passes or the peer hung up with nothing left (false).
  bool waitReadable(Clock::duration limit = kIoLimit) {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would wait
    // for data that is already here.
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    auto deadline = Clock::now() + limit;
    while (!stopping_.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      // A wake-up byte makes poll return with nothing on the first entry; the loop then comes
      // round and sees stopping_. The cap of 200 ms has the flag looked at regularly in any case.
      int r = ::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 200)));
      if (r < 0 && errno != EINTR) return false;
      // A hang-up or an error counts as readable, because the read that follows returns at once
      // and reports it.
      if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    }
    return false;
  }

  // Some bytes, or 0 at the end / on failure.
  ssize_t readSome(char* buf, std::size_t n) {
    if (!waitReadable()) return 0;
    if (ssl_) {
      // A readable socket may hold only part of a TLS record, so SSL_read can still block; the
      // receive timeout set in serve() bounds that.
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r;
    do {
      r = ::recv(fd_, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? r : 0;
  }

  // Loops because send may take only part of the data; what was taken is cut off the front. Empty
  // data succeeds without a write, and false can mean that some bytes have already gone out.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t r;
      if (ssl_) {
        r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return false;
      } else {
        // With MSG_NOSIGNAL a departed peer gives an error here instead of SIGPIPE.
        r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
      }
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }

  // Ends our side and reads what the peer still sends, so that closing does
  // not turn unread bytes into a reset that could overtake our last words.
  // True when the peer ended its side too.
  bool finish() {
    // Sends close_notify without waiting for the peer's. The loop below reads the raw socket, so
    // under TLS it discards records undecrypted.
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    char buf[4096];
    // Two bounds apply: 500 ms of silence ends the wait, and a peer that keeps sending is given up
    // after about two seconds.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline && waitReadable(std::chrono::milliseconds(500))) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) return true;
      if (r < 0) break;
    }
    return false;
  }

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // Frees nothing: a session already held passes back to the caller, as when serve() sets nullptr
  // after a failed handshake.
  void setSsl(SSL* ssl) { ssl_ = ssl; }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  int wakeFd_;
};

// Reads one request header; false at the end of the connection.
bool readRequest(Conn& c, std::string& pending, RecordedRequest& req) {
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so up to 65536 + 4096 = 69632 bytes may be buffered before an
    // endless header is refused.
    if (pending.size() > kMaxRequestHeader) return false;
    char buf[4096];
    ssize_t n = c.readSome(buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = pending.substr(0, end);
  // For "GET / HTTP/1.1\r\n\r\nab", end is 14: the head is those 14 bytes, 18 are erased and "ab"
  // stays in `pending`.
  pending.erase(0, end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  // getline splits at "\n" and leaves the "\r"; the last line has none, since the head was cut
  // before it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  first >> req.method >> req.target >> req.version;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // A line without a colon is skipped, not treated as an error.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Leading blanks go and trailing ones stay; a value of blanks alone becomes empty. Names keep
    // their case and repeated headers keep their order.
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? std::string() : value.substr(b);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

// Gives a blocking socket that the caller must close, or -1.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until one side ends, the server stops or both stay
// silent for too long.
void relay(int a, int b, const std::atomic<bool>& stopping, int wakeFd) {
  // Neither descriptor is closed here; both stay the caller's.
  char buf[16384];
  auto idleSince = Clock::now();
  while (!stopping.load() && Clock::now() - idleSince < kIoLimit) {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, 3, 200);
    if (r < 0 && errno != EINTR) return;
    // A timeout or an interrupted poll goes back to the loop's tests of stopping_ and idle time.
    if (r <= 0) continue;
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // The end of either side ends the whole tunnel; there is no half-closed state. A short send
      // ends it too, as the rest of the chunk is not kept.
      if (n <= 0) return;
      if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      idleSince = Clock::now();
    }
  }
}

// Returning `ok` unchanged keeps OpenSSL's verdict. Only the recorded error changes, and OpenSSL
// picks the alert from it: this one maps to bad_certificate.
int rejectWithBadCertificate(int ok, X509_STORE_CTX* ctx) {
  // The alert a peer sends for a certificate it will not take, whatever the
  // reason it found: what daemons in the field answer.
  if (!ok) X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  return ok;
}

// The caller owns the result. Once a step fails, the later ones are skipped and the context is
// freed, so a half-configured one is never returned.
SSL_CTX* makeServerContext(const TlsOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  bool ok = SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  if (ok && o.tls12Only) ok = SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
  // This list governs TLS 1.2 and below; TLS 1.3 suites are set elsewhere in OpenSSL and stay at
  // their defaults.
  if (ok && !o.tls12Ciphers.empty()) ok = SSL_CTX_set_cipher_list(ctx, o.tls12Ciphers.c_str()) == 1;
  if (ok && !o.clientCaFile.empty()) {
    ok = SSL_CTX_load_verify_locations(ctx, o.clientCaFile.c_str(), nullptr) == 1;
    // SSL_VERIFY_PEER alone would still let in a client that sends no certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       o.badCertificateAlert ? rejectWithBadCertificate : nullptr);
  }
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// Names compare without regard to case, and the first of several equal headers wins. An absent
// header gives nullopt, one present but blank an empty string.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

// Answer(200, "OK", {}, "OK") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK".
Reply Answer(unsigned status, std::string_view reason, const Headers& headers,
             std::string_view body) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    raw += k + ": " + v + "\r\n";
    // A length or transfer encoding from the caller stands as given, even if it disagrees with the
    // body, and the body is not chunked for it. This allows deliberately malformed answers.
    if (lower(k) == "content-length" || lower(k) == "transfer-encoding") hasLength = true;
  }
  if (!hasLength) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  return Reply{Reply::Kind::kSend, std::move(raw)};
}

Reply Raw(std::string bytes) {
  return Reply{Reply::Kind::kSend, std::move(bytes)};
}
Reply CloseWithoutAnswer() {
  return Reply{Reply::Kind::kClose, {}};
}
// The connection stays open and silent; serve() holds it until the client closes, falls silent for
// kIoLimit or the server stops.
Reply Hang() {
  return Reply{Reply::Kind::kHang, {}};
}

Script DaemonScript(std::string apiVersion, std::string listBody) {
  // Captures copies, since the script outlives this call and runs on the connection threads.
  return [apiVersion, listBody](const RecordedRequest& r) {
    Headers h;
    if (!apiVersion.empty()) h.emplace_back("Api-Version", apiVersion);
    std::string_view target = r.target;
    // Without a "?" find gives npos and the whole target stays. "/v1.41/containers/json?all=1"
    // becomes "/v1.41/containers/json", and matching by its end accepts it with or without a
    // version prefix.
    target = target.substr(0, target.find('?'));
    if (target.ends_with("/_ping")) {
      h.emplace_back("Content-Type", "text/plain; charset=utf-8");
      if (r.method == "HEAD") {
        // A HEAD answer announces the length of the body but must not carry it, and Answer would
        // append it.
        return Raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" +
                   (apiVersion.empty() ? "" : "Api-Version: " + apiVersion + "\r\n") + "\r\n");
      }
      return Answer(200, "OK", h, "OK");
    }
    if (target.ends_with("/containers/json")) {
      h.emplace_back("Content-Type", "application/json");
      return Answer(200, "OK", h, listBody);
    }
    h.emplace_back("Content-Type", "application/json");
    return Answer(404, "Not Found", h, R"({"message":"page not found"})");
  };
}

// Never returns null. If the socket cannot be bound, listenFd_ stays -1 and start() launches
// nothing; the path is kept all the same, so Address() still names it and the destructor unlinks
// it.
std::unique_ptr<FakeServer> FakeServer::OnUnixSocket(const std::string& path, Script script,
                                                     std::optional<TlsOptions> tls) {
  std::unique_ptr<FakeServer> s(new FakeServer());
  s->script_ = std::move(script);
  s->tlsOptions_ = std::move(tls);
  s->unixPath_ = path;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating NUL that the copy includes. The unlink that
  // follows clears a leftover socket file, on which bind would fail.
  if (fd >= 0 && path.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
      s->listenFd_ = fd;
      // listenFd_ now owns the socket; -1 keeps the close below for the failure cases.
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  s->start();
  return s;
}

// `host` must be a numeric address: inet_pton resolves no names, so "localhost" gives a server
// that does not listen.
std::unique_ptr<FakeServer> FakeServer::OnLoopback(Script script, std::optional<TlsOptions> tls,
                                                   const std::string& host) {
  std::unique_ptr<FakeServer> s(new FakeServer());
  s->script_ = std::move(script);
  s->tlsOptions_ = std::move(tls);
  s->host_ = host;
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  bool parsed;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    parsed = inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    parsed = inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
    len = sizeof *a;
  }
  // The zeroed address asks for port 0, so the system picks a free one, and getsockname reads it
  // back into `ss`.
  if (fd >= 0 && parsed && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    s->listenFd_ = fd;
    fd = -1;
  }
  if (fd >= 0) ::close(fd);
  s->start();
  return s;
}

// With a nonzero tunnelPort every CONNECT is tunnelled to that loopback port, whatever target it
// names; other requests go to the script.
std::unique_ptr<FakeServer> FakeServer::Proxy(Script script, int tunnelPort) {
  auto s = OnLoopback(std::move(script));
  s->tunnelPort_ = tunnelPort;
  return s;
}

// On any failure listenFd_ is -1 and no thread runs, a state the destructor handles.
void FakeServer::start() {
  if (listenFd_ < 0) return;
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a close_notify sent
  // after the client has gone would otherwise end the whole test program.
  ::signal(SIGPIPE, SIG_IGN);
  if (tlsOptions_) {
    sslCtx_ = makeServerContext(*tlsOptions_);
    if (!sslCtx_) {
      ::close(listenFd_);
      listenFd_ = -1;
      return;
    }
  }
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  // The flag is set before the byte is written, so a thread woken by the pipe finds it set. No one
  // reads the byte, which keeps the pipe readable for every thread that polls it.
  stopping_ = true;
  if (wakeFds_[1] >= 0) {
    char b = 1;
    (void)!::write(wakeFds_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has stopped, so threads_ no longer grows.
  for (auto& t : threads_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
  // Freed only after the joins, because serve() makes its sessions from this context.
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

std::string FakeServer::Address() const {
  if (!unixPath_.empty()) return "unix://" + unixPath_;
  if (host_.find(':') != std::string::npos) return "tcp://[" + host_ + "]:" + std::to_string(port_);
  return "tcp://" + host_ + ":" + std::to_string(port_);
}

// Returns a copy made under the lock, since connection threads may still be appending.
std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeServer::RequestLines() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) out.push_back(r.Line());
  return out;
}

void FakeServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int r = ::poll(p, 2, 200);
    // A poll that returned for the wake pipe alone also comes here, and the loop condition then
    // ends the thread.
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this thread touches threads_ until the destructor has joined it, so no lock is needed.
    // Finished threads stay in the list until then.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one request per connection, with no keep-alive. `conn` owns `fd`, so each return closes
// it.
void FakeServer::serve(int fd) {
  // Counted before the handshake, so connections that fail it or send no request are included.
  ++connections_;
  Conn conn(fd, nullptr, stopping_, wakeFds_[0]);
  std::string serverName;
  if (sslCtx_) {
    // A client that speaks plain HTTP to a TLS port gets a TLS alert record,
    // as a TLS server that checks the record type sends.
    char first = 0;
    // MSG_PEEK leaves the byte in the socket, where SSL_accept must still find it.
    if (!conn.waitReadable() || ::recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first != 0x16) {
      // The explicit length is needed because the record contains a zero byte: without it the text
      // would end after three bytes.
      conn.writeAll(std::string_view("\x15\x03\x03\x00\x02\x02\x46", 7));
      conn.finish();
      return;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    if (!ssl) return;
    conn.setSsl(ssl);
    SSL_set_fd(ssl, fd);
    // SSL_accept reads the socket itself, without waitReadable, so only this timeout keeps a
    // silent client from blocking the thread.
    timeval tv{static_cast<time_t>(kIoLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      // Detached first, so that finish() does not call SSL_shutdown on a session whose handshake
      // failed. It still drains the socket, which lets an alert already sent reach the client.
      conn.setSsl(nullptr);
      SSL_free(ssl);
      conn.finish();
      return;
    }
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) serverName = sni;
  }

  std::string pending;
  RecordedRequest req;
  if (!readRequest(conn, pending, req)) {
    conn.finish();
    return;
  }
  req.serverName = serverName;
  {
    // Recorded before anything is answered, so a client that has its answer will find its request
    // in Requests(). The lock is not held while the script runs.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  if (tunnelPort_ != 0 && req.method == "CONNECT") {
    int up = connectLoopback(tunnelPort_);
    if (up < 0) {
      conn.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      conn.finish();
      return;
    }
    if (conn.writeAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
      relay(fd, up, stopping_, wakeFds_[0]);
    }
    ::close(up);
    return;
  }
  // Runs on this connection's thread, so simultaneous connections may call the script at the same
  // time; state it shares needs its own locking.
  Reply reply = script_(req);
  switch (reply.kind) {
    case Reply::Kind::kSend:
      // Counts only clients that got the whole reply and then closed their side within finish()'s
      // limits.
      if (conn.writeAll(reply.raw) && conn.finish()) ++endedByClient_;
      break;
    case Reply::Kind::kClose:
      conn.finish();
      break;
    case Reply::Kind::kHang: {
      // Until the client gives up and closes, or the server stops.
      char buf[256];
      // What arrives is discarded, and each arrival starts a new kIoLimit wait.
      while (conn.waitReadable() && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      break;
    }
  }
}

// The paths are filled in before anything is made, so they are set even on failure; `error` tells
// whether the files are there. `dir` must contain no single quote, as it is quoted with them
// below.
Certificates MakeCertificates(const std::string& dir) {
  Certificates c;
  c.dir = dir;
  c.caFile = dir + "/ca.pem";
  c.serverCert = dir + "/server-cert.pem";
  c.serverKey = dir + "/server-key.pem";
  c.clientDir = dir + "/client";
  c.strangerDir = dir + "/stranger";
  c.otherCaFile = dir + "/other-ca.pem";
  // leaf takes a file name, the signing authority, the subject and the extensions. The stranger's
  // certificate comes from other-ca, yet its directory holds ca.pem: it accepts the server, while
  // a server that trusts only ca.pem refuses it. Because of set -e the first failing command fails
  // the whole script.
  const std::string script = R"(set -e
umask 077
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
ca() { openssl req -x509 $ec -keyout "$1-key.pem" -out "$1.pem" -days 2 -subj "/CN=$2" \
         -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
leaf() { openssl req $ec -keyout "$1-key.pem" -out "$1.csr" -subj "/CN=$3"
         printf '%s\n' "$4" > "$1.ext"
         openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -CAcreateserial \
           -days 2 -out "$1-cert.pem" -extfile "$1.ext"; }
ca ca hostagent-test-ca
ca other-ca hostagent-other-ca
leaf server ca docker.test "subjectAltName=DNS:docker.test,DNS:localhost,DNS:docker.localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth"
leaf client ca client "extendedKeyUsage=clientAuth"
leaf stranger other-ca stranger "extendedKeyUsage=clientAuth"
mkdir client stranger
cp ca.pem client/ca.pem; cp client-cert.pem client/cert.pem; cp client-key.pem client/key.pem
cp ca.pem stranger/ca.pem; cp stranger-cert.pem stranger/cert.pem; cp stranger-key.pem stranger/key.pem
)";
  std::string log;
  if (!WriteFile(dir + "/make.sh", script) ||
      RunShell("cd '" + dir + "' && sh ./make.sh", &log) != 0) {
    c.error = "making test certificates with openssl failed: " + log;
  }
  return c;
}

std::string MakeShortTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when set, not empty and under 40 characters, otherwise /tmp. A short base
  // matters for Unix sockets made inside, whose paths must fit sun_path. "/tmp/ha-dc.XXXXXX" is 17
  // characters.
  std::string tmpl = std::string(base && *base && std::strlen(base) < 40 ? base : "/tmp") + "/" +
                     std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer. The result
  // is empty when no directory could be made.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

TempDir::TempDir() : path_(MakeShortTempDir("ha-dc.")) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A socket bound to a loopback port of the system's choice, and that port;
// fd is -1 (and port 0) when none could be had. `reuse`: SO_REUSEADDR, so
// that another socket with it may still bind the port and listen.
struct BoundPort {
  int fd = -1;
  int port = 0;
};

// Port 0 in the zeroed address lets the system choose. SO_REUSEADDR has to be set before bind to
// have effect. On success the caller owns the descriptor.
BoundPort bindLoopbackPort(bool reuse) {
  BoundPort b;
  b.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b.fd < 0) return b;
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if ((reuse && ::setsockopt(b.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      ::bind(b.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(b.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(b.fd);
    return BoundPort{};
  }
  b.port = ntohs(a.sin_port);
  return b;
}

}  // namespace

// The port is let go before returning, so nothing reserves it for the caller. Gives 0 when none
// could be had.
int FreeLoopbackPort() {
  BoundPort b = bindLoopbackPort(false);
  if (b.fd >= 0) ::close(b.fd);
  return b.port;
}

// The socket is held on purpose: see the header.
int HeldLoopbackPort() {
  // The descriptor is dropped unclosed, so the port stays bound until the process ends. The socket
  // never listens, so connections to it are refused unless another socket does.
  return bindLoopbackPort(true).port;
}

// Replaces an existing file but creates no directories; a failed open makes the write do nothing
// and the result false.
bool WriteFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(f);
}

int RunShell(const std::string& command, std::string* log) {
  // The newlines keep a trailing comment in the command from swallowing the closing parenthesis,
  // and the group sends the stderr of every command in it to the pipe.
  std::string line = "(\n" + command + "\n) 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  // Read to the end even without a log, or a command with much output would block on a full pipe.
  // Output is appended, so earlier text in `log` stays.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (log) log->append(buf, n);
  }
  int status = ::pclose(p);
  // A command ended by a signal has no exit code and gives -1, as does a shell that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fakedocker
