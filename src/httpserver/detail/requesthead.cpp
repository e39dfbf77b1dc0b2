// Checking, parsing and judging a request, and dropping its body.
#include "httpserver/detail/requesthead.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include "httpmsg/tokens.hpp"
#include "wordscan/wordscan.hpp"

namespace httpserver {
namespace {

std::string_view view(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

constexpr std::string_view kProto10 = "HTTP/1.0";
constexpr std::string_view kProto11 = "HTTP/1.1";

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

// The thread's space for a decoded path. It holds the path of the one
// request that the thread judges and answers at a time; a request that
// waits for its body keeps a copy (rebase).
std::string& pathScratch() {
  thread_local std::string scratch;
  return scratch;
}

// Percent-decodes `raw`; the result refers to `raw` itself when it has no
// escape, else to the thread's scratch, and `decoded` says so. False for a
// malformed escape.
bool decodePath(std::string_view raw, std::string_view& path, bool& decoded) {
  std::size_t pct = raw.find('%');
  if (pct == std::string_view::npos) {
    path = raw;
    return true;
  }
  decoded = true;
  std::string& scratch = pathScratch();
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
                bool& decoded, bool& optionsStar) {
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
  return decodePath(rest.substr(0, q), req.path, decoded) ? 0 : 400;
}

// The number of bytes at `p`, of the eight there, that come before the first
// control byte (below 0x20, or DEL), the only bytes that the scan must look
// at; 8 when there is none.
std::size_t printablePrefix(const char* p) {
  const std::uint64_t w = wordscan::Load(p);
  return wordscan::FirstMarked(wordscan::Below(w, 0x20) | wordscan::Equal(w, 0x7f));
}

// The version a malformed head names on its request line, for the status
// line of the answer: 10 when the line says HTTP/1.0, else 11. `in` ends
// where the fault was found, so that a request line that the fault cuts
// short counts as naming none, however much of it has arrived.
int versionOfLine(std::string_view in) {
  std::size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return 11;
  return in.substr(eol - 9, 9) == " HTTP/1.0" ? 10 : 11;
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

// Scan says how much of a head (from a request's start) is checked so far.
enum class Scan { kIncomplete, kComplete, kBad, kTooLarge };

// scanHead checks the bytes of a request head as they arrive, before Beast
// parses it whole: every line ends in CRLF (no bare CR or LF), no control
// byte other than a tab, no line after the request line starts with a blank
// (obsolete line folding, or whitespace before the first field), and the
// size limit. Beast would take folded lines, and would wait for a CRLF CRLF
// that a head ending in bare LFs never sends; catching these here answers
// them at once. `scanned` keeps the place between calls.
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
    // Most bytes of a head are printable: passed over eight at a time, up
    // to the next control byte.
    if (limit - i >= 8) {
      std::size_t skip = printablePrefix(in.data() + i);
      i += skip;
      if (skip == 8) continue;
    }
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

}  // namespace

void RequestParser::on_field_impl(http::field f, boost::beast::string_view,
                                  boost::beast::string_view v, error_code&) {
  if (headerDone_) return;  // trailer fields of a chunked body change nothing
  std::string_view value = view(v);
  switch (f) {
    case http::field::host:
      ++hosts;
      if (!validHost(value)) badHost = true;
      break;
    case http::field::connection:
      httpmsg::ForEachElement(value, [this](std::string_view e) {
        if (httpmsg::EqualsLower(e, "close")) connectionClose = true;
        if (httpmsg::EqualsLower(e, "keep-alive")) connectionKeepAlive = true;
      });
      break;
    case http::field::transfer_encoding:
      transferEncoding = true;
      lastCodingChunked = false;
      httpmsg::ForEachElement(value, [this](std::string_view e) {
        ++codings;
        lastCodingChunked = httpmsg::EqualsLower(e, "chunked");
      });
      break;
    case http::field::expect:
      if (httpmsg::EqualsLower(httpmsg::TrimOws(value), "100-continue")) {
        expectContinue = true;
      } else {
        expectOther = true;
      }
      break;
    default:
      break;
  }
}

namespace {

// Parses a complete head (checked by scanHead) with `parser` and gives the
// verdict: 400 for what the grammar refuses, 505 for a well-formed request
// line of another version, 501 and 400 for transfer codings that cannot
// frame the body, 400 for a missing, repeated or malformed Host, 417 for an
// expectation other than 100-continue, 400 for a target that cannot be
// served; otherwise status 0 and the request.
void judgeHead(RequestParser& parser, std::string_view head, std::string_view remote,
               RequestHead& h) {
  error_code ec;
  parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec) {
    h.verdict = refusal(ec == http::error::bad_version && otherVersionLine(head) ? 505 : 400);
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
      h.verdict = refusal(400);
      return;
    }
    if (!onlyChunked) {
      h.verdict = refusal(parser.lastCodingChunked ? 501 : 400);
      return;
    }
  }
  if (parser.hosts > 1 || parser.badHost || (h.version == 11 && parser.hosts == 0)) {
    h.verdict = refusal(400);
    return;
  }
  if (h.version == 11 && parser.expectOther) {
    h.verdict = refusal(417);
    return;
  }
  if (int status = parseTarget(parser.method, parser.target, h.req, h.decodedPath, h.optionsStar)) {
    h.verdict = refusal(status);
    return;
  }
  h.req.method = parser.method;
  h.req.proto = h.version == 10 ? kProto10 : kProto11;
  h.req.remoteAddr = remote;
  // A close option ends the connection in either version, even beside a
  // keep-alive; HTTP/1.0 keeps it only when asked to.
  h.verdict.close = parser.connectionClose || (h.version == 10 && !parser.connectionKeepAlive);
}

}  // namespace

bool judgeBody(RequestParser& parser, std::string_view in, std::uint64_t discarded, RequestHead& h,
               std::size_t& taken) {
  switch (discardBody(parser, in, discarded, taken)) {
    case Body::kNeedMore:
      return false;
    case Body::kDone:
      break;
    case Body::kBad:
      h.verdict = refusal(400);
      break;
    case Body::kTooLong:
      h.verdict.close = true;
      h.verdict.linger = true;
      break;
  }
  return true;
}

Judged judgeRequest(std::string_view in, std::uint32_t& scanned, std::string_view remote,
                    RequestParser& parser, RequestHead& h) {
  Judged j;
  if (scanned == 0) {
    // Empty lines before a request line are tolerated.
    while (in.size() - j.taken >= 2 && in[j.taken] == '\r' && in[j.taken + 1] == '\n') {
      j.taken += 2;
    }
    if (j.taken == in.size()) return j;
  }
  std::string_view rest = in.substr(j.taken);
  Scan scan = scanHead(rest, scanned);
  if (scan == Scan::kIncomplete) return j;
  j.state = Judged::kReady;
  if (scan != Scan::kComplete) {
    h.verdict = refusal(scan == Scan::kTooLarge ? 431 : 400);
    h.version = versionOfLine(rest.substr(0, scanned));
    return j;
  }
  j.head = rest.substr(0, scanned);
  j.taken += scanned;
  scanned = 0;
  judgeHead(parser, j.head, remote, h);
  if (h.verdict.status || parser.is_done()) return j;
  // A body follows. Handlers never read it: drop it when it is short, so
  // that the connection can go on, else let the handler answer and close.
  auto length = parser.content_length();
  if ((h.version == 11 && parser.expectContinue) || (length && *length > kMaxDiscardBytes)) {
    h.verdict.close = true;
    h.verdict.linger = true;
    return j;
  }
  std::size_t body = 0;
  if (!judgeBody(parser, rest.substr(j.head.size()), 0, h, body)) j.state = Judged::kBody;
  j.taken += body;
  j.discarded = body;
  return j;
}

void releasePath() noexcept {
  std::string& scratch = pathScratch();
  if (scratch.capacity() > 64 * 1024) std::string().swap(scratch);
}

void rebase(RequestHead& h, std::string_view from, std::string_view to, std::string& path) {
  auto within = [&](std::string_view s) {
    return s.data() >= from.data() && s.data() + s.size() <= from.data() + from.size();
  };
  auto move = [&](std::string_view& s) {
    if (!s.empty() && within(s))
      s = to.substr(static_cast<std::size_t>(s.data() - from.data()), s.size());
  };
  if (!h.req.path.empty() && !within(h.req.path)) {
    path.assign(h.req.path);
    h.req.path = path;
  } else {
    move(h.req.path);
  }
  move(h.req.method);
  move(h.req.target);
  move(h.req.rawQuery);
  move(h.req.scheme);
  move(h.req.host);
}

}  // namespace httpserver
