// The protocol state machine of one connection: Feed takes the received
// bytes, has each request judged (requesthead.hpp), answers it as the
// verdict says, running the handler and framing its answer (framing.hpp),
// and says when the connection ends.
#include "httpserver/session.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "httpserver/detail/framing.hpp"
#include "httpserver/detail/requesthead.hpp"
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

std::size_t Session::Feed(std::string_view input, std::string& out) {
  std::size_t used = 0;
  while (!closing_ && out.size() < kFlushBytes && used < input.size()) {
    std::string_view rest = input.substr(used);
    if (pending_) {
      std::size_t taken = 0;
      bool ready = judgeBody(pending_->parser, rest, pending_->discarded, pending_->h, taken);
      used += taken;
      if (!ready) {
        pending_->discarded += taken;
        break;
      }
      std::unique_ptr<Pending> done = std::move(pending_);
      answer(done->h, out);
      continue;
    }
    RequestParser parser;
    RequestHead h;
    Judged j = judgeRequest(rest, scanned_, RemoteAddr(), parser, h);
    used += j.taken;
    if (j.state == Judged::kIncomplete) break;
    if (j.state == Judged::kBody) {
      pending_.reset(new Pending{std::move(parser), std::string(j.head), {}, h, j.discarded});
      rebase(pending_->h, j.head, pending_->head, pending_->path);
      continue;
    }
    answer(h, out);
  }
  // Bytes after the last answer of a closing connection: the client sends on.
  if (closing_ && used < input.size()) lingering_ = true;
  return used;
}

// The one place where a request is answered: by the server itself when the
// verdict has a status, else by the handler, whose failure the server
// answers in its turn.
void Session::answer(const RequestHead& h, std::string& out) {
  Verdict v = h.verdict;
  if (v.status == 0) v = respond(h, out);
  if (v.status != 0) appendErrorAnswer(out, v.status, h.version, h.isHead);
  if (h.decodedPath) releasePath();
  closing_ = v.close;
  lingering_ = v.linger;
}

// A handler that throws has failed on a request that passed: the fault is
// the server's, found where the handler runs, and answered 500 as a fault
// of the request would be.
Verdict Session::respond(const RequestHead& h, std::string& out) {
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
      return refusal(500);
    } catch (...) {
      linewriter::Printf(linewriter::Here(), "http: handler failed serving %s", RemoteAddr());
      ws.reset();
      return refusal(500);
    }
  }
  Verdict v = h.verdict;
  writer.Finish(h.version, out, v.close);
  ws.trim();
  return v;
}

}  // namespace httpserver
