#include "dockerclient/detail/transport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>

#include "msgformat/msgformat.hpp"

namespace dockerclient::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = asio::generic::stream_protocol::socket;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Answers with a longer header than this are not from a daemon.
constexpr std::uint32_t kHeaderLimit = 65536;
// 1xx answers before the final one; a peer that sends more is not a daemon.
constexpr int kMaxInformational = 8;

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return msgformat::Format("%d seconds", d.count() / 1000);
  return msgformat::Format("%d milliseconds", d.count());
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "HTTP/" digit "." digit SP three digits: the start of any status line.
bool looksLikeStatusLine(std::string_view line) {
  auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  return line.starts_with("HTTP/") && digit(5) && line.size() > 6 && line[6] == '.' && digit(7) &&
         line.size() > 8 && line[8] == ' ' && digit(9) && digit(10) && digit(11) &&
         (line.size() == 12 || line[12] == ' ' || line[12] == '\r');
}

// The reason phrase as the answer carried it, empty when it had none:
// Beast's reason() puts the standard phrase in place of an empty one. The
// received text is a protected part of Beast's fields, reached through a
// class derived from them.
struct ReceivedReason : http::fields {
  static std::string_view of(const http::fields& f) {
    beast::string_view text = (f.*&ReceivedReason::get_reason_impl)();
    return {text.data(), text.size()};
  }
};

bool errnoIs(const error_code& ec, int e) {
  return ec.category() == boost::system::system_category() && ec.value() == e;
}

bool isSslError(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category();
}

bool isClientAuthAlert(const error_code& ec) {
  if (!isSslError(ec)) return false;
  int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE ||
         reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

class Session {
 public:
  Session(asio::io_context& ioc, const Endpoint& ep, std::string_view method,
          std::string_view target, std::size_t successBodyLimit)
      : ep_(ep),
        method_(method),
        target_(target),
        successBodyLimit_(successBodyLimit),
        sock_(ioc),
        resolver_(ioc),
        timer_(ioc) {
    url_ = requestUrl(ep, target);
    label_ = msgformat::Format("%s %q", method_, url_);
  }

  // The answer, or the reason there is none, once run() is done.
  Exchange outcome() && {
    if (answered_) return std::move(answer_);
    return std::move(failure_);
  }

  asio::awaitable<void> run() {
    co_await steps();
    disarm();
  }

  // The steps ended by an exception: out of memory (std::bad_alloc) or an
  // Asio or Beast failure (std::system_error), both std::exceptions, and
  // nothing of ours throws anything else. Its text becomes the failure.
  void failUnexpected(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      fail(TransportKind::kOther, msgformat::Format("%s: %s", label_, x.what()));
    }
    disarm();
  }

 private:
  asio::awaitable<void> steps() {
    bool connected = ep_.address.kind == DaemonAddress::Kind::kUnix ? co_await connectUnix()
                                                                    : co_await connectTcp();
    if (!connected) co_return;
    arm(ep_.limits.answer);
    if (ep_.tls) {
      if (proxy_ && !co_await tunnel()) co_return;
      if (!co_await handshake()) co_return;
      co_await exchange(*tls_);
    } else {
      co_await exchange(sock_);
    }
  }

  void fail(TransportKind kind, std::string text) {
    answered_ = false;
    failure_ = {kind, std::move(text)};
  }

  // One bound at a time: the connect limit, then the answer bound. A stale
  // expiry (the generation moved on) must not close the next phase's socket.
  void arm(std::chrono::milliseconds limit) {
    ++generation_;
    timedOut_ = false;
    timer_.expires_after(limit);
    timer_.async_wait([this, gen = generation_](error_code ec) {
      if (ec || gen != generation_) return;
      timedOut_ = true;
      error_code ignored;
      resolver_.cancel();
      sock_.close(ignored);
    });
  }
  void disarm() {
    ++generation_;
    timer_.cancel();
  }

  asio::awaitable<bool> connectUnix() {
    const std::string& path = ep_.address.socketPath;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    std::size_t size = offsetof(sockaddr_un, sun_path) + path.size();
    if (path.size() < sizeof sun.sun_path) ++size;  // the NUL, where there is room for it
    asio::generic::stream_protocol::endpoint endpoint(&sun, size);
    error_code ec;
    sock_.open(endpoint.protocol(), ec);
    if (!ec) ec = co_await connectUntilAccepted(endpoint);
    if (timedOut_) {
      fail(TransportKind::kCannotConnect,
           msgformat::Format("connect to %s: timed out after %s", path,
                             durationText(ep_.limits.connect)));
      co_return false;
    }
    if (!ec) co_return true;
    std::string text = msgformat::Format("connect to %s: %s", path, ec.message());
    if (errnoIs(ec, ENOENT) || errnoIs(ec, ENOTDIR)) {
      fail(TransportKind::kNoSuchSocket, std::move(text));
    } else if (errnoIs(ec, EACCES) || errnoIs(ec, EPERM)) {
      fail(TransportKind::kPermissionDenied, std::move(text));
    } else {
      fail(TransportKind::kCannotConnect, std::move(text));
    }
    co_return false;
  }

  // A Unix socket whose accept queue is full refuses a non-blocking
  // connect(2) at once with EAGAIN, where TCP would wait; Asio takes that
  // for a connection under way and reports a socket that never connected as
  // connected. A busy daemon accepts a moment later: connect again after a
  // pause that grows from a few milliseconds, until the connect limit.
  // (EINPROGRESS and EINTR do not occur: such a connect never waits.)
  asio::awaitable<error_code> connectUntilAccepted(
      const asio::generic::stream_protocol::endpoint& endpoint) {
    constexpr std::chrono::milliseconds kFirstPause(2), kLongestPause(100);
    const auto deadline = std::chrono::steady_clock::now() + ep_.limits.connect;
    error_code ec;
    sock_.native_non_blocking(true, ec);
    if (ec) co_return ec;
    asio::steady_timer pause(sock_.get_executor());
    for (std::chrono::milliseconds wait = kFirstPause;; wait = std::min(wait * 2, kLongestPause)) {
      if (::connect(sock_.native_handle(), endpoint.data(),
                    static_cast<socklen_t>(endpoint.size())) == 0) {
        co_return error_code();
      }
      const int e = errno;
      if (e != EAGAIN) co_return error_code(e, boost::system::system_category());
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        timedOut_ = true;
        co_return asio::error::timed_out;
      }
      pause.expires_after(std::min<std::chrono::steady_clock::duration>(wait, left));
      co_await pause.async_wait(kTuple);
    }
  }

  asio::awaitable<bool> connectTcp() {
    const DaemonAddress& a = ep_.address;
    if (a.unusable) {
      fail(TransportKind::kOther, msgformat::Format("%s: %s", label_, a.unusable->text));
      co_return false;
    }
    const bool tls = static_cast<bool>(ep_.tls);
    daemonPort_ = a.port.empty() ? (tls ? "443" : "80") : a.port;
    Result<std::optional<Proxy>> chosen = proxyFor(ep_.proxy, tls, a.host, daemonPort_);
    if (!chosen) {
      fail(TransportKind::kOther, msgformat::Format("%s: %s", label_, chosen.failure().text));
      co_return false;
    }
    proxy_ = std::move(*chosen);
    const std::string& host = proxy_ ? proxy_->host : a.host;
    const std::string& port = proxy_ ? proxy_->port : daemonPort_;
    // A proxy that cannot be reached is not the daemon being down: say which it is.
    std::string prefix = proxy_
                             ? msgformat::Format("%s: proxy %s:%s: ", label_, bracketed(host), port)
                             : label_ + ": ";

    arm(ep_.limits.connect);
    auto [rec, endpoints] = co_await resolver_.async_resolve(
        host, port, asio::ip::tcp::resolver::numeric_service, kTuple);
    error_code ec = rec;
    bool resolved = !ec && !timedOut_;
    if (resolved) {
      ec = asio::error::host_not_found;
      for (const auto& entry : endpoints) {
        asio::generic::stream_protocol::endpoint endpoint(entry.endpoint());
        error_code ignored;
        sock_.close(ignored);
        sock_.open(endpoint.protocol(), ec);
        if (!ec) std::tie(ec) = co_await sock_.async_connect(endpoint, kTuple);
        if (!ec || timedOut_) break;
      }
    }
    disarm();
    if (timedOut_) {
      std::string text =
          msgformat::Format("%s%s: timed out after %s", prefix, resolved ? "connect" : "lookup",
                            durationText(ep_.limits.connect));
      fail(proxy_ ? TransportKind::kOther : TransportKind::kCannotConnect, std::move(text));
      co_return false;
    }
    if (!resolved) {
      // The resolver's own words, without the request: the outer text names the daemon.
      std::string text = proxy_ ? msgformat::Format("%slookup %s: %s", prefix, host, ec.message())
                                : msgformat::Format("lookup %s: %s", host, ec.message());
      fail(proxy_ ? TransportKind::kOther : TransportKind::kUnresolved, std::move(text));
      co_return false;
    }
    if (ec) {
      std::string text =
          msgformat::Format("%sconnect %s:%s: %s", prefix, bracketed(host), port, ec.message());
      TransportKind kind = TransportKind::kOther;
      if (!proxy_) {
        if (errnoIs(ec, ECONNREFUSED)) kind = TransportKind::kCannotConnect;
        if (errnoIs(ec, EACCES) || errnoIs(ec, EPERM)) {
          kind = TransportKind::kPermissionDenied;
        }
      }
      fail(kind, std::move(text));
      co_return false;
    }
    co_return true;
  }

  // A CONNECT tunnel through the proxy to the daemon, for TLS end to end.
  asio::awaitable<bool> tunnel() {
    std::string authority = bracketed(ep_.address.host) + ":" + daemonPort_;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy_->authorization.empty())
      req.set(http::field::proxy_authorization, proxy_->authorization);
    auto [wec, wn] = co_await http::async_write(sock_, req, kTuple);
    (void)wn;
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    p.skip(true);
    error_code ec = wec;
    if (!ec) std::tie(ec, wn) = co_await http::async_read_header(sock_, buf, p, kTuple);
    std::string via =
        msgformat::Format("%s: proxy %s:%s", label_, bracketed(proxy_->host), proxy_->port);
    if (timedOut_) {
      fail(TransportKind::kOther, msgformat::Format("%s: no answer to CONNECT within %s", via,
                                                    durationText(ep_.limits.answer)));
      co_return false;
    }
    if (ec) {
      fail(TransportKind::kOther, msgformat::Format("%s: CONNECT: %s", via, ec.message()));
      co_return false;
    }
    unsigned status = p.get().result_int();
    if (status < 200 || status > 299) {
      fail(TransportKind::kOther,
           msgformat::Format("%s: CONNECT answered %s", via, statusText(status, p.get().reason())));
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> handshake() {
    ERR_clear_error();
    SSL* ssl = SSL_new(ep_.tls.get());
    if (!ssl) {
      fail(TransportKind::kOther,
           msgformat::Format("%s: %s", label_, takeOpenSslError("cannot create a TLS session")));
      co_return false;
    }
    // The daemon's certificate must be for the name the address gives; over
    // a Unix socket that is the placeholder host.
    const std::string name = ep_.address.kind == DaemonAddress::Kind::kUnix
                                 ? std::string(kUnixPlaceholderHost)
                                 : ep_.address.host;
    if (isIpLiteral(name)) {
      // No SNI for addresses: server names are host names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    tls_.emplace(sock_, ssl);
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (!ec) co_return true;
    failTls(ec, "TLS handshake");
    co_return false;
  }

  void failTls(const error_code& ec, std::string_view step) {
    if (timedOut_) {
      fail(TransportKind::kOther, msgformat::Format("%s: %s: no answer within %s", label_, step,
                                                    durationText(ep_.limits.answer)));
      return;
    }
    std::string why = ec.message();
    if (isSslError(ec) &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      long verify = SSL_get_verify_result(tls_->native_handle());
      why = msgformat::Format("%s: %s", why, X509_verify_cert_error_string(verify));
    }
    fail(isClientAuthAlert(ec) ? TransportKind::kTlsClientAuth : TransportKind::kOther,
         msgformat::Format("%s: %s: %s", label_, step, why));
  }

  // A failure while the answer's first line and header were awaited.
  // `parsed` is what the parser took in: once a status line was complete and
  // valid it is no longer in `buf`, and the answer is HTTP gone wrong later.
  void failHeader(const error_code& ec, const beast::flat_buffer& buf, std::size_t parsed) {
    if (timedOut_) {
      fail(TransportKind::kOther,
           msgformat::Format("%s: no answer within %s", label_, durationText(ep_.limits.answer)));
      return;
    }
    if (ep_.tls) {
      failTls(ec, "reading the answer");
      return;
    }
    // The parser keeps an incomplete header in the buffer, so what the peer
    // sent instead of a status line is still there to be shown.
    std::string_view got(static_cast<const char*>(buf.data().data()), buf.data().size());
    std::string_view first = got.substr(0, got.find('\n'));
    if (parsed == 0 && !got.empty() && !looksLikeStatusLine(first)) {
      std::string quoted;
      msgformat::AppendQuoted(quoted, first.substr(0, 64));
      fail(TransportKind::kNotHttp,
           msgformat::Format("%s: malformed HTTP response %s", label_, quoted));
      return;
    }
    fail(TransportKind::kOther,
         msgformat::Format("%s: reading the answer: %s", label_, ec.message()));
  }

  std::string bodyFailure(const error_code& ec) {
    if (timedOut_) {
      return msgformat::Format("%s: the answer was not complete within %s", label_,
                               durationText(ep_.limits.answer));
    }
    return msgformat::Format("%s: reading the answer's body: %s", label_, ec.message());
  }

  // A status line without a reason phrase, "HTTP/1.1 503" and no blank after
  // the code, is one that RFC 9112 asks recipients to accept; Beast's parser
  // refuses it for the missing blank, leaving the line unread in `buf`. When
  // the first line is exactly such a line, the blank goes in before its CRLF
  // and the answer is parsed again; any other refused line stays refused.
  template <class Stream>
  asio::awaitable<bool> mendBareStatusLine(Stream& stream, beast::flat_buffer& buf) {
    constexpr std::string_view kShape = "HTTP/1.d ddd\r\n";
    auto got = [&] {
      return std::string_view(static_cast<const char*>(buf.data().data()), buf.data().size());
    };
    auto fits = [&](std::size_t upTo) {
      std::string_view line = got().substr(0, upTo);
      for (std::size_t i = 0; i < line.size(); ++i) {
        bool ok = kShape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
        if (!ok) return false;
      }
      return line.size() == upTo;
    };
    // Beast gives up at the CR; the LF may not be here yet.
    if (!fits(kShape.size() - 1)) co_return false;
    if (buf.size() < kShape.size()) {
      auto [ec, n] =
          co_await stream.async_read_some(buf.prepare(kShape.size() - buf.size()), kTuple);
      buf.commit(n);
      if (ec) co_return false;
    }
    if (!fits(kShape.size())) co_return false;
    std::string mended(got());
    mended.insert(kShape.size() - 2, 1, ' ');
    buf.consume(buf.size());
    buf.commit(asio::buffer_copy(buf.prepare(mended.size()), asio::buffer(mended)));
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    const bool head = method_ == "HEAD";
    const bool viaProxy = proxy_ && !ep_.tls;
    std::string target = viaProxy ? url_ : target_;
    http::request<http::empty_body> req{http::string_to_verb(method_), target, 11};
    req.set(http::field::host, hostHeader(ep_));
    if (viaProxy && !proxy_->authorization.empty()) {
      req.set(http::field::proxy_authorization, proxy_->authorization);
    }
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    (void)wn;
    if (wec) {
      if (ep_.tls) {
        // Under TLS 1.3 the daemon judges our certificate after the handshake:
        // its alert and the reset that follows may meet our request on the way.
        // The alert still waits in the receive queue; read it to say why.
        if (!timedOut_ && !isSslError(wec)) {
          char scratch[256];
          auto [rec, rn] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
          (void)rn;
          if (isClientAuthAlert(rec)) {
            failTls(rec, "writing the request");
            co_return;
          }
        }
        failTls(wec, "writing the request");
      } else if (timedOut_) {
        fail(TransportKind::kOther, msgformat::Format("%s: the request could not be sent within %s",
                                                      label_, durationText(ep_.limits.answer)));
      } else {
        fail(TransportKind::kOther,
             msgformat::Format("%s: writing the request: %s", label_, wec.message()));
      }
      co_return;
    }

    beast::flat_buffer buf;
    std::optional<http::response_parser<http::buffer_body>> p;
    auto freshParser = [&] {
      p.emplace();
      p->body_limit(boost::none);
      p->header_limit(kHeaderLimit);
      if (head) p->skip(true);
    };
    for (int informational = 0;; ++informational) {
      freshParser();
      auto [ec, n] = co_await http::async_read_header(stream, buf, *p, kTuple);
      if (ec == http::error::bad_status && n == 0 && co_await mendBareStatusLine(stream, buf)) {
        freshParser();
        std::tie(ec, n) = co_await http::async_read_header(stream, buf, *p, kTuple);
      }
      if (ec) {
        failHeader(ec, buf, n);
        co_return;
      }
      unsigned status = p->get().result_int();
      if (status / 100 != 1 || status == 101 || informational == kMaxInformational) break;
    }

    Answer& a = answer_;
    a.status = p->get().result_int();
    a.reason = std::string(ReceivedReason::of(p->get()));
    if (auto it = p->get().find(http::field::content_type); it != p->get().end()) {
      a.contentType = std::string(it->value());
    }
    if (auto it = p->get().find("Api-Version"); it != p->get().end()) {
      a.apiVersion = std::string(it->value());
    }
    const std::size_t limit =
        a.status >= 200 && a.status <= 399 ? successBodyLimit_ : kErrorBodyLimit;
    char chunk[16384];
    while (!p->is_done()) {
      p->get().body().data = chunk;
      p->get().body().size = sizeof chunk;
      auto [ec, n] = co_await http::async_read(stream, buf, *p, kTuple);
      (void)n;
      a.body.append(chunk, sizeof chunk - p->get().body().size);
      if (a.body.size() >= limit) {
        a.body.resize(limit);
        a.bodyReachedLimit = true;
        break;
      }
      if (ec == http::error::need_buffer) continue;
      if (ec == asio::ssl::error::stream_truncated && !p->chunked() && !p->content_length()) {
        // A body that runs to the end of the connection, which a TLS peer
        // may close without a close_notify.
        error_code eofEc;
        p->put_eof(eofEc);
        if (!eofEc) break;
      }
      if (ec) {
        a.bodyReadFailure = Failure{bodyFailure(ec)};
        break;
      }
    }
    answered_ = true;
  }

  const Endpoint& ep_;
  std::string method_;
  std::string target_;
  std::size_t successBodyLimit_;
  std::string url_;  // the written form of the request's URL
  std::string label_;
  std::string daemonPort_;
  std::optional<Proxy> proxy_;  // none: straight to the daemon
  bool answered_ = false;
  Answer answer_;             // when answered
  TransportFailure failure_;  // when not
  Socket sock_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer timer_;
  unsigned generation_ = 0;
  bool timedOut_ = false;
  std::optional<asio::ssl::stream<Socket&>> tls_;
};

}  // namespace

std::string hostHeader(const Endpoint& endpoint) {
  if (endpoint.address.kind == DaemonAddress::Kind::kUnix) return std::string(kUnixPlaceholderHost);
  return endpoint.address.authority;
}

std::string requestUrl(const Endpoint& endpoint, std::string_view target) {
  return msgformat::Format("%s://%s%s", endpoint.tls ? "https" : "http", hostHeader(endpoint),
                           target);
}

Exchange roundTrip(const Endpoint& endpoint, std::string_view method, std::string_view target,
                   std::size_t successBodyLimit) {
  try {
    asio::io_context ioc(1);
    Session session(ioc, endpoint, method, target, successBodyLimit);
    asio::co_spawn(ioc, session.run(), [&session](std::exception_ptr e) {
      if (e) session.failUnexpected(e);
    });
    ioc.run();
    return std::move(session).outcome();
  } catch (const std::exception& e) {
    return TransportFailure{
        TransportKind::kOther,
        msgformat::Format("%s %q: %s", method, requestUrl(endpoint, target), e.what())};
  }
}

}  // namespace dockerclient::detail
