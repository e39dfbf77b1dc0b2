// The protocol state machine of one connection: Feed takes the received
// bytes, finds each request head (requesthead.hpp judges it), drops the
// bodies that no handler reads, runs the handler and appends the framed
// answers (framing.hpp), and says when the connection ends.
#include "httpserver/session.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include "httpserver/framing.hpp"
#include "httpserver/requesthead.hpp"
#include "linewriter/linewriter.hpp"

namespace httpserver {

// A request whose body is still arriving: its head, copied because the
// buffer it came in moves on, and the parser that frames the body.
// The head is judged once, and what it parsed is pointed at the copy.
struct Session::Pending {
  RequestParser parser;
  std::string head;
  std::string path;  // the decoded path, when it had escapes
  RequestHead h;
  std::uint64_t discarded = 0;
};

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
  Workspace& ws = threadWorkspace();
  RequestParser parser;
  RequestHead h;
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
    case Body::kNeedMore: {
      pending_.reset(
          new Pending{std::move(parser), std::string(rest.substr(0, headLen)), {}, h, taken});
      rebase(pending_->h, rest.substr(0, headLen), pending_->head, pending_->path);
      break;
    }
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
  std::unique_ptr<Pending> p = std::move(pending_);
  const RequestHead& h = p->h;
  if (result == Body::kBad) {
    answerError(400, h.version, h.isHead, out);
  } else {
    respond(h, out, result == Body::kTooLong);
  }
  return taken;
}

void Session::respond(const RequestHead& h, std::string& out, bool bodyUnread) {
  Workspace& ws = threadWorkspace();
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
  appendErrorAnswer(out, status, version, isHead);
  closing_ = true;
  lingering_ = true;
}

}  // namespace httpserver
