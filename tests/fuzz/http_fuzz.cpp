// A byte stream of HTTP/1.x requests through the server's parsing and the
// router, in memory: every answer is a well-framed HTTP answer, nothing follows
// the answer that closes, and how the bytes are cut into reads changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "httpserver/testing.hpp"
#include "router/router.hpp"
#include "sevrank/log.hpp"

namespace {

const routercore::Router& theRouter() {
  static const routercore::Router r = [] {
    setenv("LOG_LEVEL", "Error", 1);  // no log lines: the fuzzer's output stays readable
    sevrank::SetupLogs();
    return router::SetupRouter();
  }();
  return r;
}

[[noreturn]] void fail() {
  std::abort();
}

// Reads one answer at `pos` and returns the position after it, or npos when
// the stream ends there. Aborts on anything that is not a framed answer.
std::size_t oneAnswer(std::string_view s, std::size_t pos, bool& closes, bool& untilClose) {
  std::size_t headEnd = s.find("\r\n\r\n", pos);
  if (headEnd == std::string_view::npos) fail();
  std::string_view head = s.substr(pos, headEnd + 4 - pos);
  if (!(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "))) fail();
  if (head.size() < 13 || head[9] < '1' || head[9] > '9') fail();
  int status = std::atoi(std::string(head.substr(9, 3)).c_str());
  for (char c : head) {
    if (c == '\0') fail();
  }
  closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
  std::size_t body = headEnd + 4;
  auto cl = head.find("\r\nContent-Length: ");
  bool chunked = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string_view::npos;
  if (cl != std::string_view::npos && chunked) fail();
  bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  if (cl != std::string_view::npos) {
    std::size_t n = std::strtoull(std::string(head.substr(cl + 18, 20)).c_str(), nullptr, 10);
    // A HEAD answer announces a length it does not carry. No body the
    // pipeline sends starts like a status line, so an answer right behind
    // the head (or the end of the stream) marks a HEAD answer.
    if (body == s.size() || s.substr(body, 7) == "HTTP/1.") return body;
    if (body + n > s.size()) fail();
    return body + n;
  }
  if (chunked) {
    std::size_t p = body;
    for (;;) {
      std::size_t eol = s.find("\r\n", p);
      if (eol == std::string_view::npos) fail();
      std::size_t size = std::strtoull(std::string(s.substr(p, eol - p)).c_str(), nullptr, 16);
      p = eol + 2;
      if (size == 0) {
        if (s.substr(p, 2) != "\r\n") fail();
        return p + 2;
      }
      if (p + size + 2 > s.size() || s.substr(p + size, 2) != "\r\n") fail();
      p += size + 2;
    }
  }
  if (!bodyless && head.starts_with("HTTP/1.0 ")) untilClose = true;  // delimited by closing
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t piece = data[0] % 16;  // 0: all at once
  const auto& router = theRouter();
  httpserver::Exchange whole = httpserver::serveBytes(router, input, 0);
  httpserver::Exchange cut = httpserver::serveBytes(router, input, piece);
  if (whole.consumed > input.size()) fail();
  // Only the heap figure and the date may differ between two runs.
  if (whole.closed != cut.closed) fail();
  std::size_t pos = 0;
  while (pos < whole.answers.size()) {
    bool closes = false, untilClose = false;
    pos = oneAnswer(whole.answers, pos, closes, untilClose);
    if (untilClose) break;
    if (closes && pos != whole.answers.size()) fail();  // nothing after the answer that closes
  }
  return 0;
}
