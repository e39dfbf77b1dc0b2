// Request streams that both the in-memory and the socket tests run.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "handler.hpp"

namespace httpserver_test {

using namespace std::string_literals;

// Sent after each malformed request: it must never be answered, neither as
// the next request nor as one hidden in a body.
inline const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n";

// Heads at the limit and past it; the one past is followed by kSmuggled.
struct HeadSizeCase {
  const char* name;
  std::string request;
  bool answered;  // 200 and kept open; otherwise 431 and closed
};

// The limit comes from the caller, so the two heads stay one byte apart at whatever size the
// server under test is set to: with 8192, heads of 8192 and 8193 bytes are asked for. Only the
// second carries a trailing request, which would be answered if the connection were read on after
// the 431.
inline std::vector<HeadSizeCase> HeadSizeCases(std::size_t limit) {
  return {
      {"a head at the limit", testsupport::RequestWithHeadOf(limit, "/hello"), true},
      {"a head one byte past it", testsupport::RequestWithHeadOf(limit + 1, "/hello") + kSmuggled,
       false},
  };
}

// Rows are filled by position, so the order of the fields matters: the two flags may be left out,
// but a row that sets head must also spell out v10, as "HEAD without Host" does with false, true.
struct BadCase {
  const char* name;
  std::string request;  // kSmuggled follows it
  int status;
  // Goes into both the status line and the body of the expected answer, so it also decides the
  // length announced there: 400 with "Bad Request" gives a body of 16 bytes, newline included.
  const char* reason;
  // Also takes the "Connection: close" field out of the expected answer, since closing is already
  // the default in HTTP/1.0.
  bool v10 = false;   // the answer names HTTP/1.0
  bool head = false;  // a HEAD request: no body in the answer
};

// Each row aims at one rule of the request syntax, with the rest kept well formed so that another
// fault does not cause the refusal. The status separates kinds of refusal: HTTP/1.10 is not a
// version at all and gives 400, while HTTP/1.2 is well formed but not served and gives 505.
inline std::vector<BadCase> BadCases() {
  // Ends its own line, so a row adds further fields directly, or a lone CRLF to end the head.
  // Leaving it out of an HTTP/1.1 row would earn a 400 for the missing field and hide the fault
  // meant.
  const std::string host = "Host: test\r\n";
  // A whole head, blank line included: what a row appends starts at the first chunk-size line. In
  // the row with size 3, "abc" is followed by the G of a hidden request where a CRLF must stand.
  const std::string chunked =
      "POST /x HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The s suffix on the literal of "NUL in target" keeps the zero byte, at which a plain literal
  // would end when turned into a string. A coding the server does not know gives 501 while chunked
  // still comes last and marks the end of the body; with gzip alone no end can be found, hence
  // 400.
  return {
      {"garbage line", "GARBAGE\r\n\r\n", 400, "Bad Request"},
      {"no version", "GET /\r\n" + host + "\r\n", 400, "Bad Request"},
      {"two blanks after method", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"two blanks before version", "GET /  HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"blank at line end", "GET / HTTP/1.1 \r\n" + host + "\r\n", 400, "Bad Request"},
      {"blank at line start", " GET / HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"tab as separator", "GET\t/ HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"lower-case version", "GET / http/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"two-digit minor", "GET / HTTP/1.10\r\n" + host + "\r\n", 400, "Bad Request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", 505, "HTTP Version Not Supported"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n" + host + "\r\n", 505, "HTTP Version Not Supported"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "HTTP Version Not Supported"},
      {"control byte in target", "GET /a\x01z HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"DEL in target", "GET /a\x7fz HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"NUL in target", "GET /a\0z HTTP/1.1\r\n"s + host + "\r\n", 400, "Bad Request"},
      {"blank in field name", "GET / HTTP/1.1\r\n" + host + "Bad Name: v\r\n\r\n", 400,
       "Bad Request"},
      {"control byte in field name", "GET / HTTP/1.1\r\n" + host + "X\x01A: v\r\n\r\n", 400,
       "Bad Request"},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : test\r\n\r\n", 400, "Bad Request"},
      {"field without colon", "GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", 400, "Bad Request"},
      {"empty field name", "GET / HTTP/1.1\r\n" + host + ": v\r\n\r\n", 400, "Bad Request"},
      {"bad field in HTTP/1.0", "GET / HTTP/1.0\r\nBad Name: v\r\n\r\n", 400, "Bad Request", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "Bad Request"},
      {"HEAD without Host", "HEAD / HTTP/1.1\r\n\r\n", 400, "Bad Request", false, true},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Bad Request"},
      {"blank in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "Bad Request"},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "Bad Request"},
      {"Content-Length then Transfer-Encoding",
       "POST /x HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "Bad Request"},
      {"Transfer-Encoding then Content-Length",
       "POST /x HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400, "Bad Request"},
      {"two different Content-Length",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400,
       "Bad Request"},
      {"Content-Length list with two values",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 5, 6\r\n\r\nhello!", 400, "Bad Request"},
      {"negative Content-Length", "POST /x HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", 400,
       "Bad Request"},
      {"Content-Length with letters",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\nhello", 400, "Bad Request"},
      {"Content-Length too large for 64 bits",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 400,
       "Bad Request"},
      {"chunk size not hex", chunked + "zz\r\n" + kSmuggled, 400, "Bad Request"},
      {"chunk size overflows", chunked + "1ffffffffffffffff\r\nx\r\n0\r\n\r\n", 400, "Bad Request"},
      {"chunk data longer than its size", chunked + "3\r\nabc" + kSmuggled + "\r\n0\r\n\r\n", 400,
       "Bad Request"},
      {"chunk line with bare LF", chunked + "3\nabc\r\n0\r\n\r\n", 400, "Bad Request"},
      {"folded field", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", 400, "Bad Request"},
      {"blank before the first field", "GET / HTTP/1.1\r\n Host: test\r\n\r\n", 400, "Bad Request"},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: test\n\n", 400, "Bad Request"},
      {"one bare LF", "GET / HTTP/1.1\r\nHost: test\nX-A: b\r\n\r\n", 400, "Bad Request"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: test\rX-A: b\r\n\r\n", 400, "Bad Request"},
      {"NUL in field value", "GET / HTTP/1.1\r\n"s + host + "X-A: a\0b\r\n\r\n", 400,
       "Bad Request"},
      {"control byte in field value",
       "GET / HTTP/1.1\r\n" + host +
           "X-A: a\x01"
           "b\r\n\r\n",
       400, "Bad Request"},
      {"gzip only", "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + kSmuggled,
       400, "Bad Request"},
      {"chunked not last",
       "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400,
       "Bad Request"},
      {"identity", "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n", 400,
       "Bad Request"},
      {"unknown coding before chunked",
       "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "Not Implemented"},
      {"chunked twice",
       "POST /x HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "Bad Request"},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400,
       "Bad Request", true},
      {"unknown expectation", "GET / HTTP/1.1\r\n" + host + "Expect: teapot\r\n\r\n", 417,
       "Expectation Failed"},
      {"asterisk for GET", "GET * HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"cut escape", "GET /a%4 HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"relative target", "GET foo HTTP/1.1\r\n" + host + "\r\n", 400, "Bad Request"},
      {"user info in absolute target", "GET http://u@test/ HTTP/1.1\r\n" + host + "\r\n", 400,
       "Bad Request"},
      {"absolute target without //", "GET mailto:x HTTP/1.1\r\n" + host + "\r\n", 400,
       "Bad Request"},
  };
}

// The malformed requests that also go through a socket, one for each way an
// answer is framed and a connection ended: a fault in the head's scan, its
// parse and its body; each error status; HTTP/1.0; HEAD; request bytes left
// unread behind the answer. The bytes of every other case are the
// session's to check.
inline const char* const kSocketBadCaseNames[] = {
    "garbage line",
    "NUL in target",
    "HTTP/1.1 without Host",
    "HEAD without Host",
    "bad field in HTTP/1.0",
    "HTTP/2.0",
    "unknown coding before chunked",
    "unknown expectation",
    "two different Content-Length",
    "chunk data longer than its size",
    "gzip only",
};

// The result follows the order of the name list, not that of the table. A name that matches no
// case adds nothing and raises no error, so a case that is renamed must be renamed in both places.
inline std::vector<BadCase> SocketBadCases() {
  std::vector<BadCase> all = BadCases(), picked;
  for (const char* name : kSocketBadCaseNames) {
    for (BadCase& c : all) {
      // The string_view makes this a comparison of text; two const char pointers would be compared
      // by address. Moving empties the request of the case left behind, so a name must stand in
      // the list only once.
      if (std::string_view(c.name) == name) picked.push_back(std::move(c));
    }
  }
  return picked;
}

// The text holds "Date: *", so it equals only an answer whose date has been masked the same way.
inline std::string ExpectedFor(const BadCase& c) {
  std::string answer = ErrorAnswer(c.status, c.reason, c.v10);
  // The four bytes added keep the blank line that ends the head. Content-Length stays as it was: a
  // HEAD answer still announces the 16 bytes of "400 Bad Request\n" without sending them.
  if (c.head) answer.resize(answer.find("\r\n\r\n") + 4);
  return answer;
}

// Well-framed requests with bodies, some of which look like requests: each
// is followed by a GET of /second, and both are answered.
struct BodyCase {
  const char* name;
  std::string request;  // a request of /first
};

// Each request must end exactly where its framing says: a byte too many would become the start of
// the next request, and a byte too few would be taken from it.
inline std::vector<BodyCase> BodyCases() {
  // The head is left open here: each row adds its framing field and the blank line.
  const std::string post = "POST /first HTTP/1.1\r\nHost: test\r\n";
  return {
      {"no body", "GET /first HTTP/1.1\r\nHost: test\r\n\r\n"},
      {"empty lines before the request", "\r\n\r\nGET /first HTTP/1.1\r\nHost: test\r\n\r\n"},
      {"Content-Length body", post + "Content-Length: 5\r\n\r\nhello"},
      {"repeated equal Content-Length", post + "Content-Length: 5, 5\r\n\r\nhello"},
      {"request inside a Content-Length body",
       post + "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunked, any case", post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunk extensions",
       post + "Transfer-Encoding: chunked\r\n\r\n5;a=1;b=\"x y\"\r\nhello\r\n0;z\r\n\r\n"},
      {"trailer fields",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: v\r\n\r\n"},
      {"request inside a chunk", post + "Transfer-Encoding: chunked\r\n\r\n" +
                                     [] {
                                       char size[16];
                                       // Chunk sizes are hexadecimal: the 38 bytes of kSmuggled
                                       // are written as 26. A decimal 38 would be read as 56 and
                                       // reach past the end of the data.
                                       std::snprintf(size, sizeof size, "%zx", kSmuggled.size());
                                       return std::string(size);
                                     }() +
                                     "\r\n" + kSmuggled + "\r\n0\r\n\r\n"},
      {"tab and obs-text in a value",
       "GET /first HTTP/1.1\r\nHost: test\r\nX-A: a\tb \xe2\x82\xac\r\n\r\n"},
      {"body on a GET", "GET /first HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\nabc"},
      {"very long method", std::string(5000, 'G') + " /first HTTP/1.1\r\nHost: test\r\n\r\n"},
  };
}

// TestHandler has no branch for /second or /first, so its last one answers and echoes the target,
// which shows which of the two requests was served.
inline const std::string kSecond = "GET /second HTTP/1.1\r\nHost: test\r\n\r\n";

// Bodies that no handler reads, each a request of /first followed by
// kSecond: dropped up to the allowance and the connection kept, or answered
// with "Connection: close" and kSecond never read.
struct DiscardCase {
  const char* name;
  std::string request;
  bool kept;
  // The request then ends with its head, though it announces 10 bytes: on a connection kept open,
  // whatever came next would count as the first of them.
  bool expectsContinue = false;  // the body comes only once the client is answered
};

// The chunked rows with 0x8000 bytes a chunk do not follow the allowance: they carry 229376 and
// 294912 bytes of data. An allowance of 262144 lies between; one below 229376, or large enough for
// the nine chunks with their framing, would make a row's kept flag wrong.
inline std::vector<DiscardCase> DiscardCases(std::size_t allowance) {
  const std::string post = "POST /first HTTP/1.1\r\nHost: test\r\n";
  // The announced body is really there in full, even when it is over the allowance, so size alone
  // decides and kSecond starts right after it.
  auto withLength = [&](std::size_t n) {
    return post + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  // The size must not be zero, since a chunk of size 0 ends the body, and the chunks after it
  // would be read as a new request.
  auto chunked = [&](std::size_t chunks, std::size_t size) {
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    std::string s = post + "Transfer-Encoding: chunked\r\n\r\n";
    // Each pass adds the size line, the data and a CRLF: for 0x8000 that is 6 + 32768 + 2 = 32776
    // bytes.
    for (std::size_t i = 0; i < chunks; ++i) s += line + std::string(size, 'c') + "\r\n";
    return s + "0\r\n\r\n";
  };
  // A body with a length may fill the allowance exactly, but a single chunk of that size may not:
  // its size line, line ends and last chunk come on top, 14 bytes more for an allowance of 262144.
  return {
      {"length at the allowance", withLength(allowance), true},
      {"length over the allowance", withLength(allowance + 1), false},
      {"chunked within the allowance", chunked(7, 0x8000), true},
      {"chunked over the allowance", chunked(9, 0x8000), false},
      {"one chunk as large as the allowance", chunked(1, allowance), false},
      {"waiting for 100-continue", post + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       false, true},
  };
}

}  // namespace httpserver_test
