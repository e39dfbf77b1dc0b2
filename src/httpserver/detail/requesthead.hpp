// Where a request is judged: its head checked as it arrives, then parsed
// with Beast's request grammar, and a body that no handler reads dropped.
// Every fault found on the way, and every request that passes, comes to one
// verdict (Verdict) that the session acts on. Inside the server only.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <cstdint>
#include <string>
#include <string_view>
// Beast's parser reads an optional that GCC cannot prove set in some
// sanitizer builds; the warning is about Beast's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

#include "httpmsg/httpmsg.hpp"
#include "httpserver/limits.hpp"

namespace httpserver {

namespace http = boost::beast::http;
using boost::system::error_code;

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
    method = std::string_view(m.data(), m.size());
    target = std::string_view(t.data(), t.size());
    version = v;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view v,
                     error_code& ec) override;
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

// Verdict is what becomes of a request: who answers it, and whether the
// connection ends after the answer.
struct Verdict {
  int status = 0;       // not 0: the server answers with this status, the handler is not called
  bool close = false;   // the connection ends once the answer is sent
  bool linger = false;  // and what the client still sends is read and dropped first
};

// refusal is the verdict of a fault: the server's own answer, after which
// the connection ends; what the client may still be sending behind the
// faulty request is drained first, so that the answer is not reset away.
constexpr Verdict refusal(int status) {
  return {status, true, true};
}

// RequestHead is a judged request: its verdict, and what the answer needs.
struct RequestHead {
  Verdict verdict;
  int version = 11;
  bool isHead = false;
  bool optionsStar = false;
  bool decodedPath = false;  // the path had escapes, and is decoded in the thread's space
  httpmsg::Request req;      // its texts refer to the head's bytes (and the decoded path)
};

// Judged says how far judgeRequest got with the bytes at a request's start.
struct Judged {
  enum State {
    kIncomplete,  // the head has not all arrived
    kBody,        // the head passed; its body is still arriving (judgeBody)
    kReady,       // the verdict is in: answer it
  };
  State state = kIncomplete;
  std::size_t taken = 0;        // bytes of the input used
  std::string_view head;        // the head's bytes, once it has all arrived
  std::uint64_t discarded = 0;  // body bytes dropped so far
};

// judgeRequest judges the bytes at a request's start, as far as they have
// arrived: the empty lines tolerated before it, its head (checked by
// scanHead, `scanned` keeping the place between calls, then parsed with
// `parser`, a fresh one for each request), and a body that no handler reads,
// which it drops so that the connection can carry the next request. The
// verdict, once in, is in `h`: 431 for a head over kMaxHeadBytes; 400 for
// one that scanHead or the grammar refuses; 505 for a well-formed request
// line of another version; 501 and 400 for transfer codings that cannot
// frame the body; 400 for a missing, repeated or malformed Host; 417 for an
// expectation other than 100-continue; 400 for a target that cannot be
// served; what judgeBody finds of the body; otherwise no status, and the
// request. A body is never read for a client that waits for "100 Continue",
// which would wait in vain, nor past kMaxDiscardBytes: the handler answers,
// and the connection ends after it. A path with escapes is decoded into the
// thread's own space (releasePath).
Judged judgeRequest(std::string_view in, std::uint32_t& scanned, std::string_view remote,
                    RequestParser& parser, RequestHead& h);

// judgeBody drops the body bytes at the start of `in` (`discarded` of them
// dropped before) and says whether the verdict is in; `taken` is what it
// used. A body that its framing refuses is answered 400; one that outgrows
// kMaxDiscardBytes is left unread, and the connection ends after the answer.
bool judgeBody(RequestParser& parser, std::string_view in, std::uint64_t discarded, RequestHead& h,
               std::size_t& taken);

// releasePath gives back the thread's space for decoded paths once their
// request is answered, when a long path has grown it: a rare huge path
// should not pin its memory for the thread's lifetime.
void releasePath() noexcept;

// rebase makes the texts of `h` that refer to `from` refer to the same bytes
// of `to` (a copy of it), and a decoded path held elsewhere refer to `path`,
// which takes a copy: for a request that outlives the buffer it came in.
void rebase(RequestHead& h, std::string_view from, std::string_view to, std::string& path);

}  // namespace httpserver
