#include "httpserver/session.hpp"

#include <algorithm>
#include <array>
// Beast's parser reads an optional that GCC cannot prove set in some
// sanitizer builds; the warning is about Beast's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop
#include <cstring>
#include <exception>
#include <vector>

#include "httpserver/wire.hpp"
#include "linewriter/linewriter.hpp"
#include "sniff/sniff.hpp"

namespace httpserver {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

std::string_view view(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lowerB[i]) return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(element) for each non-empty element of a comma-separated list.
template <class F>
void forEachElement(std::string_view list, F f) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = trimOws(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The bytes of a host and port as the Host field and an absolute target
// carry them (reg-name, IPv4, IP literal in brackets, port).
bool validHost(std::string_view host) {
  static constexpr auto table = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:[]%")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (char c : host) {
    if (!table[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `raw`; the result refers to `raw` itself when it has no
// escape, else to `scratch`. False for a malformed escape.
bool decodePath(std::string_view raw, std::string& scratch, std::string_view& path) {
  std::size_t pct = raw.find('%');
  if (pct == std::string_view::npos) {
    path = raw;
    return true;
  }
  scratch.assign(raw.data(), pct);
  for (std::size_t i = pct; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      scratch.push_back(raw[i]);
      continue;
    }
    if (raw.size() - i < 3) return false;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    scratch.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  path = scratch;
  return true;
}

// Beast's request grammar and message framing, without a field container:
// the few fields the server acts on are looked at as they pass, and nothing
// is stored, so that parsing a request allocates nothing.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes + 64));
    body_limit(boost::none);  // bodies are never held, only dropped
  }
  RequestParser(RequestParser&&) = default;

  std::string_view method;
  std::string_view target;
  int version = 0;
  unsigned hosts = 0;
  unsigned codings = 0;  // transfer codings named, over every Transfer-Encoding field
  bool badHost = false;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  bool expectContinue = false;
  bool expectOther = false;
  bool transferEncoding = false;
  bool lastCodingChunked = false;

 private:
  void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method = view(m);
    target = view(t);
    version = v;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field f, boost::beast::string_view, boost::beast::string_view v,
                     error_code&) override {
    if (headerDone_) return;  // trailer fields of a chunked body change nothing
    std::string_view value = view(v);
    switch (f) {
      case http::field::host:
        ++hosts;
        if (!validHost(value)) badHost = true;
        break;
      case http::field::connection:
        forEachElement(value, [this](std::string_view e) {
          if (iequals(e, "close")) connectionClose = true;
          if (iequals(e, "keep-alive")) connectionKeepAlive = true;
        });
        break;
      case http::field::transfer_encoding:
        transferEncoding = true;
        lastCodingChunked = false;
        forEachElement(value, [this](std::string_view e) {
          ++codings;
          lastCodingChunked = iequals(e, "chunked");
        });
        break;
      case http::field::expect:
        if (iequals(trimOws(value), "100-continue")) {
          expectContinue = true;
        } else {
          expectOther = true;
        }
        break;
      default:
        break;
    }
  }

  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  bool headerDone_ = false;
};

// Scratch space for the one request a thread works on at a time. Kept per
// thread, not per connection, so that an idle connection holds none of it
// and a busy one reuses its capacity.
struct Workspace {
  httpmsg::Headers headers;
  std::string body;
  std::string fields;  // the handler's header lines, formatted when the status is written
  std::string path;    // the decoded path, when it had escapes
  std::vector<const httpmsg::Headers::Field*> order;

  void reset() {
    headers.Clear();
    body.clear();
    fields.clear();
  }
  // A rare huge answer should not pin its memory for the thread's lifetime.
  void trim() {
    if (body.capacity() > 64 * 1024) std::string().swap(body);
    if (path.capacity() > 64 * 1024) std::string().swap(path);
  }
};

Workspace& workspace() {
  thread_local Workspace ws;
  return ws;
}

bool bodyAllowedFor(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Each CR and LF becomes a blank; blanks, tabs, CRs and LFs at either end go.
void appendFieldValue(std::string& out, std::string_view value) {
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && trimmed(value.front())) value.remove_prefix(1);
  while (!value.empty() && trimmed(value.back())) value.remove_suffix(1);
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool hasCloseToken(std::string_view value) {
  bool found = false;
  forEachElement(value, [&](std::string_view e) { found = found || iequals(e, "close"); });
  return found;
}

// The ResponseWriter a handler gets: collects status, header snapshot and
// the whole body in the thread's workspace; Finish frames them.
class Writer final : public httpmsg::ResponseWriter {
 public:
  Writer(Workspace& ws, bool isHead) : ws_(ws), isHead_(isHead) {}

  httpmsg::Headers& Header() override { return ws_.headers; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status >= 100 && status <= 999 ? status : 500;
    bodyAllowed_ = bodyAllowedFor(status_);
    snapshot();
  }

  std::size_t Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed_) return 0;
    if (isHead_) {
      // Only the length and the bytes that decide the type matter.
      if (bodyLen_ < sniff::kSniffLength) {
        ws_.body.append(data.substr(0, sniff::kSniffLength - bodyLen_));
      }
    } else {
      ws_.body.append(data);
    }
    bodyLen_ += data.size();
    return data.size();
  }

  // Appends the complete answer; `close` says whether the connection ends
  // after it and may be set here (an HTTP/1.0 body that only closing delimits).
  void Finish(int version, std::string& out, bool& close) {
    if (!wroteHeader_) WriteHeader(200);
    close = close || handlerClose_;
    wire::AppendStatusLine(out, version, status_);
    out.append(ws_.fields);
    if (!handlerDate_) out.append(wire::DateLine());
    bool chunked = false;
    if (bodyAllowed_) {
      if (bodyLen_ <= kBodyBufferBytes) {
        if (!isHead_ || bodyLen_ > 0) {
          out.append("Content-Length: ");
          wire::AppendDecimal(out, bodyLen_);
          out.append("\r\n");
        }
      } else if (!isHead_) {
        if (version >= 11) {
          chunked = true;
        } else {
          close = true;
        }
      }
      if (bodyLen_ > 0 && !handlerType_) {
        std::string_view first(ws_.body.data(), std::min(ws_.body.size(), sniff::kSniffLength));
        out.append("Content-Type: ");
        out.append(sniff::DetectContentType(first));
        out.append("\r\n");
      }
    }
    if (close) {
      if (version >= 11) out.append("Connection: close\r\n");
    } else if (version == 10) {
      out.append("Connection: keep-alive\r\n");
    }
    if (chunked) out.append("Transfer-Encoding: chunked\r\n");
    out.append("\r\n");
    if (isHead_ || !bodyAllowed_ || bodyLen_ == 0) return;
    if (chunked) {
      wire::AppendHex(out, bodyLen_);
      out.append("\r\n");
      out.append(ws_.body);
      out.append("\r\n0\r\n\r\n");
    } else {
      out.append(ws_.body);
    }
  }

 private:
  // Formats the handler's fields as they stand now: sorted by name (stable
  // for repeated names), values cleaned. The server frames every answer
  // itself, so the handler's own framing fields are not sent: a wrong
  // Content-Length would desynchronise the connection.
  void snapshot() {
    auto& order = ws_.order;
    order.clear();
    for (const auto& f : ws_.headers) {
      const httpmsg::Headers::Field* p = &f;
      auto at = std::upper_bound(order.begin(), order.end(), p,
                                 [](const auto* a, const auto* b) { return a->name < b->name; });
      order.insert(at, p);
    }
    for (const auto* f : order) {
      std::string_view name = f->name;
      if (!f->token) continue;  // it could not be sent as a field
      if (name == "Content-Length" || name == "Transfer-Encoding") continue;
      if (name == "Connection") {
        if (hasCloseToken(f->value)) handlerClose_ = true;
        continue;
      }
      if (name == "Content-Type") handlerType_ = true;
      if (name == "Date") handlerDate_ = true;
      ws_.fields.append(name);
      ws_.fields.append(": ");
      appendFieldValue(ws_.fields, f->value);
      ws_.fields.append("\r\n");
    }
  }

  Workspace& ws_;
  bool isHead_;
  bool wroteHeader_ = false;
  bool bodyAllowed_ = true;
  bool handlerType_ = false;
  bool handlerDate_ = false;
  bool handlerClose_ = false;
  int status_ = 200;
  std::uint64_t bodyLen_ = 0;
};

// How much of `in` (from a request's start) is checked so far, and the result.
enum class Scan { kIncomplete, kComplete, kBad, kTooLarge };

// Checks the bytes of a request head as they arrive, before Beast parses it
// whole: every line ends in CRLF (no bare CR or LF), no control byte other
// than a tab, no line after the request line starts with a blank (obsolete
// line folding, or whitespace before the first field), and the size limit.
// Beast would take folded lines, and would wait for a CRLF CRLF that a head
// ending in bare LFs never sends; catching these here answers them at once.
Scan scanHead(std::string_view in, std::uint32_t& scanned) {
  auto bad = [&](std::size_t at) {
    scanned = static_cast<std::uint32_t>(at);
    return Scan::kBad;
  };
  static constexpr auto special = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[0x7f] = true;
    return t;
  }();
  const std::size_t limit = std::min(in.size(), kMaxHeadBytes + 1);
  std::size_t i = scanned;
  // A line that started before this call: check its first byte now.
  if (i > 0 && i < limit && in[i - 1] == '\n' && (in[i] == ' ' || in[i] == '\t')) return bad(i);
  while (i < limit) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!special[c]) {
      ++i;
      continue;
    }
    if (c == '\r') {
      if (i + 1 >= in.size()) break;  // whether a LF follows is for the next call
      if (in[i + 1] != '\n') return bad(i);
      ++i;
      continue;
    }
    if (c == '\n') {
      if (i == 0 || in[i - 1] != '\r') return bad(i);
      if (i >= 3 && in[i - 2] == '\n') {
        scanned = static_cast<std::uint32_t>(i + 1);
        return i + 1 > kMaxHeadBytes ? Scan::kTooLarge : Scan::kComplete;
      }
      if (i + 1 < in.size() && (in[i + 1] == ' ' || in[i + 1] == '\t')) return bad(i + 1);
      ++i;
      continue;
    }
    if (c != '\t') return bad(i);
    ++i;
  }
  scanned = static_cast<std::uint32_t>(i);
  return in.size() > kMaxHeadBytes ? Scan::kTooLarge : Scan::kIncomplete;
}

// The version a malformed head names on its request line, for the status
// line of the answer: HTTP/1.0 when the line says so, else HTTP/1.1. `in`
// ends where the fault was found, so that a request line that the fault cuts
// short counts as naming none, however much of it has arrived.
int versionOfLine(std::string_view in) {
  std::size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return 11;
  return in.substr(eol - 9, 9) == " HTTP/1.0" ? 10 : 11;
}

// A request line of the right shape that names a version other than 1.0 and
// 1.1 gets 505 rather than 400.
bool otherVersionLine(std::string_view head) {
  std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  for (std::size_t i = 0; i < sp1; ++i) {
    if (!httpmsg::IsTokenChar(static_cast<unsigned char>(line[i]))) return false;
  }
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  for (std::size_t i = sp1 + 1; i < sp2; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string_view version = line.substr(sp2 + 1);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
         version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
}

// Splits the request-target into the request's parts; 0 or the status for a
// target that cannot be served.
int parseTarget(std::string_view method, std::string_view target, httpmsg::Request& req,
                std::string& scratch, bool& optionsStar) {
  req.target = target;
  if (target == "*") {
    if (method != "OPTIONS") return 400;
    optionsStar = true;
    req.path = target;
    return 0;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    if (method == "CONNECT") return 0;  // authority-form: no path, no query
    // absolute-form: scheme "://" authority [path] ["?" query]
    std::size_t colon = target.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 400;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = target[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
        return 400;
      }
    }
    if (target.substr(colon + 1, 2) != "//") return 400;
    std::string_view afterScheme = target.substr(colon + 3);
    std::size_t end = afterScheme.find_first_of("/?");
    std::string_view authority = afterScheme.substr(0, end);
    if (authority.find('@') != std::string_view::npos || !validHost(authority)) return 400;
    req.scheme = target.substr(0, colon);
    req.host = authority;
    rest = end == std::string_view::npos ? std::string_view() : afterScheme.substr(end);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    req.hasQuery = true;
    req.rawQuery = rest.substr(q + 1);
  }
  return decodePath(rest.substr(0, q), scratch, req.path) ? 0 : 400;
}

}  // namespace

// A parsed head, judged: either an error status, or what the answer needs.
struct Session::Head {
  int status = 0;  // not 0: answer this and close, the handler is not called
  int version = 11;
  bool isHead = false;
  bool optionsStar = false;
  bool wantsClose = false;
  bool expectContinue = false;
  httpmsg::Request req;
};

// A request whose body is still arriving: its head, copied because the
// buffer it came in moves on, and the parser that frames the body.
struct Session::Pending {
  RequestParser parser;
  std::string head;
  std::uint64_t discarded = 0;
};

namespace {

constexpr std::string_view kProto10 = "HTTP/1.0";
constexpr std::string_view kProto11 = "HTTP/1.1";

}  // namespace

Session::Session(httpmsg::HandlerRef handler, std::string_view remoteAddr) noexcept
    : handler_(handler) {
  remoteLen_ = static_cast<std::uint8_t>(std::min(remoteAddr.size(), sizeof remote_));
  std::memcpy(remote_, remoteAddr.data(), remoteLen_);
}

Session::~Session() = default;

Session::Session(Session&& o) noexcept
    : handler_(o.handler_),
      pending_(std::move(o.pending_)),
      scanned_(o.scanned_),
      closing_(o.closing_),
      lingering_(o.lingering_),
      remoteLen_(o.remoteLen_) {
  std::memcpy(remote_, o.remote_, remoteLen_);
}

namespace {

// Parses a complete head (checked by scanHead) with `parser` and judges it.
template <class HeadT>
void judgeHead(RequestParser& parser, std::string_view head, std::string_view remote,
               std::string& scratch, HeadT& h) {
  error_code ec;
  parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec) {
    h.status = ec == http::error::bad_version && otherVersionLine(head) ? 505 : 400;
    h.version = parser.version == 10 ? 10 : 11;
    h.isHead = parser.method == "HEAD";
    return;
  }
  h.version = parser.version;
  h.isHead = parser.method == "HEAD";
  if (parser.transferEncoding) {
    // Only "chunked" frames a body here: with any other coding the length of
    // the body is unknown, and HTTP/1.0 has no transfer codings at all.
    bool onlyChunked = parser.codings == 1 && parser.lastCodingChunked && parser.chunked();
    if (h.version == 10) {
      h.status = 400;
    } else if (!onlyChunked) {
      h.status = parser.lastCodingChunked ? 501 : 400;
    }
    if (h.status) return;
  }
  if (parser.hosts > 1 || parser.badHost || (h.version == 11 && parser.hosts == 0)) {
    h.status = 400;
    return;
  }
  if (h.version == 11 && parser.expectOther) {
    h.status = 417;
    return;
  }
  h.status = parseTarget(parser.method, parser.target, h.req, scratch, h.optionsStar);
  if (h.status) return;
  h.req.method = parser.method;
  h.req.proto = h.version == 10 ? kProto10 : kProto11;
  h.req.remoteAddr = remote;
  // A close option ends the connection in either version, even beside a
  // keep-alive; HTTP/1.0 keeps it only when asked to.
  h.wantsClose = parser.connectionClose || (h.version == 10 && !parser.connectionKeepAlive);
  h.expectContinue = h.version == 11 && parser.expectContinue;
}

enum class Body { kDone, kNeedMore, kBad, kTooLong };

// Feeds body bytes to the parser, which drops them; `taken` is what it used.
Body discardBody(RequestParser& parser, std::string_view in, std::uint64_t already,
                 std::size_t& taken) {
  taken = 0;
  while (!parser.is_done()) {
    if (already + taken > kMaxDiscardBytes) return Body::kTooLong;
    std::string_view avail = in.substr(taken);
    if (avail.empty()) return Body::kNeedMore;
    error_code ec;
    std::size_t n = parser.put(boost::asio::const_buffer(avail.data(), avail.size()), ec);
    taken += n;
    if (ec == http::error::need_more || (!ec && n == 0)) {
      // A chunk line that does not end within the allowance will not fit it.
      if (already + in.size() > kMaxDiscardBytes) return Body::kTooLong;
      return Body::kNeedMore;
    }
    if (ec) return Body::kBad;
  }
  return Body::kDone;
}

}  // namespace

std::size_t Session::Feed(std::string_view input, std::string& out) {
  std::size_t used = 0;
  while (!closing_ && out.size() < kFlushBytes && used < input.size()) {
    std::string_view rest = input.substr(used);
    if (pending_) {
      std::size_t n = continueBody(rest, out);
      used += n;
      if (pending_) break;
      continue;
    }
    if (scanned_ == 0) {
      // Empty lines before a request line are tolerated.
      while (rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n') {
        rest.remove_prefix(2);
        used += 2;
      }
      if (rest.empty()) break;
    }
    Scan scan = scanHead(rest, scanned_);
    if (scan == Scan::kIncomplete) break;
    if (scan != Scan::kComplete) {
      answerError(scan == Scan::kTooLarge ? 431 : 400, versionOfLine(rest.substr(0, scanned_)),
                  false, out);
      break;
    }
    std::size_t headLen = scanned_;
    scanned_ = 0;
    used += startRequest(rest, headLen, out);
  }
  // Bytes after the last answer of a closing connection: the client sends on.
  if (closing_ && used < input.size()) lingering_ = true;
  return used;
}

std::size_t Session::startRequest(std::string_view rest, std::size_t headLen, std::string& out) {
  Workspace& ws = workspace();
  RequestParser parser;
  Head h;
  judgeHead(parser, rest.substr(0, headLen), RemoteAddr(), ws.path, h);
  if (h.status) {
    answerError(h.status, h.version, h.isHead, out);
    return headLen;
  }
  if (parser.is_done()) {
    respond(h, out, false);
    return headLen;
  }
  // A body follows. Handlers never read it: drop it when it is short, so
  // that the connection can go on, else answer and close. A client that
  // waits for "100 Continue" would wait in vain, so its body is never read.
  auto length = parser.content_length();
  if (h.expectContinue || (length && *length > kMaxDiscardBytes)) {
    respond(h, out, true);
    return headLen;
  }
  std::size_t taken = 0;
  switch (discardBody(parser, rest.substr(headLen), 0, taken)) {
    case Body::kDone:
      respond(h, out, false);
      break;
    case Body::kBad:
      answerError(400, h.version, h.isHead, out);
      break;
    case Body::kTooLong:
      respond(h, out, true);
      break;
    case Body::kNeedMore:
      pending_.reset(new Pending{std::move(parser), std::string(rest.substr(0, headLen)), taken});
      break;
  }
  return headLen + taken;
}

std::size_t Session::continueBody(std::string_view rest, std::string& out) {
  std::size_t taken = 0;
  Body result = discardBody(pending_->parser, rest, pending_->discarded, taken);
  if (result == Body::kNeedMore) {
    pending_->discarded += taken;
    return taken;
  }
  // The head was judged good before; judge its copy again for the views.
  std::unique_ptr<Pending> p = std::move(pending_);
  RequestParser parser;
  Head h;
  judgeHead(parser, p->head, RemoteAddr(), workspace().path, h);
  if (result == Body::kBad) {
    answerError(400, h.version, h.isHead, out);
  } else {
    respond(h, out, result == Body::kTooLong);
  }
  return taken;
}

void Session::respond(const Head& h, std::string& out, bool bodyUnread) {
  Workspace& ws = workspace();
  ws.reset();
  Writer writer(ws, h.isHead);
  if (!h.optionsStar) {
    try {
      handler_(writer, h.req);
    } catch (const std::exception& e) {
      linewriter::Printf(linewriter::Here(), "http: handler failed serving %s: %s", RemoteAddr(),
                         e.what());
      ws.reset();
      answerError(500, h.version, h.isHead, out);
      return;
    } catch (...) {
      linewriter::Printf(linewriter::Here(), "http: handler failed serving %s", RemoteAddr());
      ws.reset();
      answerError(500, h.version, h.isHead, out);
      return;
    }
  }
  bool close = h.wantsClose || bodyUnread;
  writer.Finish(h.version, out, close);
  ws.trim();
  closing_ = close;
  lingering_ = bodyUnread;
}

void Session::answerError(int status, int version, bool isHead, std::string& out) {
  wire::AppendStatusLine(out, version, status);
  out.append(wire::DateLine());
  std::string_view reason = httpmsg::ReasonPhrase(status);
  out.append("Content-Length: ");
  wire::AppendDecimal(out, reason.size() + 5);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  if (version >= 11) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!isHead) {
    wire::AppendDecimal(out, static_cast<unsigned>(status));
    out.push_back(' ');
    out.append(reason);
    out.push_back('\n');
  }
  closing_ = true;
  lingering_ = true;
}

Exchange ServeBytes(httpmsg::HandlerRef handler, std::string_view input, std::size_t piece,
                    std::string_view remoteAddr) {
  Session session(handler, remoteAddr);
  Exchange result;
  std::string buffer;
  std::size_t offered = 0;
  if (piece == 0) piece = input.size() ? input.size() : 1;
  while (!session.Closing()) {
    std::size_t used = session.Feed(buffer, result.answers);
    buffer.erase(0, used);
    result.consumed += used;
    if (used > 0 && !buffer.empty()) continue;
    if (offered == input.size()) break;
    std::size_t n = std::min(piece, input.size() - offered);
    buffer.append(input.substr(offered, n));
    offered += n;
  }
  result.closed = session.Closing();
  return result;
}

}  // namespace httpserver
