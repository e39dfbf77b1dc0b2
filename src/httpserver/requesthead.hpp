// The request head: its bytes checked as they arrive, then parsed with
// Beast's request grammar and judged in one place (judgeHead) into the
// verdict that the session acts on. Inside the server only.
#pragma once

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
#include "httpserver/session.hpp"

namespace httpserver {

namespace http = boost::beast::http;
using boost::system::error_code;

// Scan says how much of a head (from a request's start) is checked so far.
enum class Scan { kIncomplete, kComplete, kBad, kTooLarge };

// scanHead checks the bytes of a request head as they arrive, before Beast
// parses it whole: every line ends in CRLF (no bare CR or LF), no control
// byte other than a tab, no line after the request line starts with a blank
// (obsolete line folding, or whitespace before the first field), and the
// size limit. Beast would take folded lines, and would wait for a CRLF CRLF
// that a head ending in bare LFs never sends; catching these here answers
// them at once. `scanned` keeps the place between calls.
Scan scanHead(std::string_view in, std::uint32_t& scanned);

// versionOfLine is the version a malformed head names on its request line,
// for the status line of the answer: 10 when the line says HTTP/1.0, else
// 11. `in` ends where the fault was found, so that a request line that the
// fault cuts short counts as naming none, however much of it has arrived.
int versionOfLine(std::string_view in);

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

// RequestHead is the verdict on a head, and what the answer needs of it.
struct RequestHead {
  int status = 0;  // not 0: answer this and close, the handler is not called
  int version = 11;
  bool isHead = false;
  bool optionsStar = false;
  bool wantsClose = false;
  bool expectContinue = false;
  httpmsg::Request req;  // its texts refer to the head's bytes (and `scratch`)
};

// judgeHead parses a complete head (checked by scanHead) with `parser` and
// gives the verdict: 400 for what the grammar refuses, 505 for a well-formed
// request line of another version, 501 and 400 for transfer codings that
// cannot frame the body, 400 for a missing, repeated or malformed Host, 417
// for an expectation other than 100-continue, 400 for a target that cannot
// be served; otherwise status 0 and the request. A decoded path with
// escapes goes into `scratch`.
void judgeHead(RequestParser& parser, std::string_view head, std::string_view remote,
               std::string& scratch, RequestHead& h);

// rebase makes the texts of `h` that refer to `from` refer to the same bytes
// of `to` (a copy of it), and a decoded path held elsewhere refer to `path`,
// which takes a copy: for a request that outlives the buffer it came in.
void rebase(RequestHead& h, std::string_view from, std::string_view to, std::string& path);

}  // namespace httpserver
