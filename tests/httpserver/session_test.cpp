// The protocol without sockets: byte streams in, answer bytes and the close
// flag out, cut into reads of different sizes.
#include "httpserver/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "cases.hpp"
#include "httpserver/testing.hpp"
#include "linewriter/linewriter.hpp"
#include "support/logtext.hpp"

namespace {

using namespace httpserver_test;
using httpserver::serveBytes;

// The search resumes one byte after each match, not behind it, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The body starts 4 bytes after the first blank line's start. The answer must contain a blank
// line, so this suits complete answers only.
std::string Body(const std::string& answer) {
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST(SessionTest, MalformedRequestsGetOneAnswerAndTheConnectionEnds) {
  for (const BadCase& c : BadCases()) {
    // A piece of 0 hands over the whole stream in one read; other values are the size of each
    // read.
    for (std::size_t piece : {0, 1, 5}) {
      TestHandler handler;
      httpserver::Exchange e = serveBytes(handler, c.request + kSmuggled, piece);
      EXPECT_EQ(MaskDate(e.answers), ExpectedFor(c)) << c.name << ", reads of " << piece;
      EXPECT_TRUE(e.closed) << c.name;
      // No call at all means that neither the bad request nor the bytes sent behind it were taken
      // for a request.
      EXPECT_EQ(handler.calls, 0) << c.name;
    }
  }
}

// The head is scanned a word at a time: a control byte, a bare CR or LF, or
// DEL at any offset of any line is found wherever it falls within a word, in
// one read or byte by byte. Tabs are allowed in values; a byte from 0x80 up
// is not for the scan to refuse.
TEST(SessionTest, ControlBytesAreFoundAtEveryOffset) {
  const std::string head =
      "GET /hello?q=12345678 HTTP/1.1\r\nHost: test.example\r\nX-Pad: abcdefghijklmnop\r\n\r\n";
  const std::size_t valueAt = head.find("abcdefgh");
  // The bound leaves out the closing CR LF CR LF, so the last offset tried is the final letter of
  // the X-Pad value.
  for (std::size_t at = 0; at + 4 < head.size(); ++at) {
    // Line ends stay as they are: writing the same byte over one would leave the request valid,
    // and the check for 400 would then fail.
    if (head[at] == '\r' || head[at] == '\n') continue;
    for (char c : {'\x01', '\x1f', '\x7f', '\r', '\n'}) {
      std::string request = head;
      request[at] = c;
      for (std::size_t piece : {0, 1}) {
        TestHandler handler;
        httpserver::Exchange e = serveBytes(handler, request + kSmuggled, piece);
        EXPECT_EQ(MaskDate(e.answers).substr(0, 24), "HTTP/1.1 400 Bad Request")
            << testing::PrintToString(request) << ", reads of " << piece;
        EXPECT_EQ(handler.calls, 0);
      }
    }
  }
  // The value is 16 letters long, so these offsets pass through every position of an 8-byte word
  // twice.
  for (std::size_t at = valueAt; at < valueAt + 16; ++at) {
    for (char c : {'\t', '\x80'}) {
      std::string request = head;
      request[at] = c;
      TestHandler handler;
      httpserver::Exchange e = serveBytes(handler, request);
      // The 17 characters are the status line with its CR LF: 15 for "HTTP/1.1 200 OK" and 2 for
      // the line end.
      EXPECT_EQ(e.answers.substr(0, 17), "HTTP/1.1 200 OK\r\n") << testing::PrintToString(request);
    }
  }
}

TEST(SessionTest, FramedBodiesKeepTheConnectionInStep) {
  for (const BodyCase& c : BodyCases()) {
    for (std::size_t piece : {0, 1, 4}) {
      TestHandler handler;
      std::string input = c.request + kSecond;
      httpserver::Exchange e = serveBytes(handler, input, piece);
      EXPECT_FALSE(e.closed) << c.name;
      // Taking in exactly the whole input shows that no body byte was left over and none of the
      // next request was lost.
      EXPECT_EQ(e.consumed, input.size()) << c.name;
      EXPECT_EQ(Count(e.answers, "HTTP/1.1 200 OK\r\n"), 2u) << c.name << ", reads of " << piece;
      // The second target comes out right only if the first body ended at the correct byte. One
      // byte too few or too many would spoil the request line that follows.
      EXPECT_EQ(handler.Targets(), (std::vector<std::string>{"/first", "/second"})) << c.name;
    }
  }
}

TEST(SessionTest, RequestPartsReachTheHandler) {
  struct Case {
    std::string line;
    std::string expected;  // the echo body from "path=" on, without remote
  };
  // The cases fix some fine points. Escapes are decoded in the path but not in the query, so "%2F"
  // becomes a slash while "%20" after the "?" stays. A bare "?" gives an empty query with
  // hasQuery=1. The host comes from an absolute target alone: each request also sends "Host:
  // test", which never shows up here. The scheme keeps its case, and for CONNECT the path and host
  // are both empty.
  const Case cases[] = {
      {"GET /plain HTTP/1.1", "path=/plain\nquery=\nhasQuery=0\nscheme=\nhost=\nproto=HTTP/1.1\n"},
      {"GET /a%20b%2Fc?x=%20&y HTTP/1.1",
       "path=/a b/c\nquery=x=%20&y\nhasQuery=1\nscheme=\nhost=\nproto=HTTP/1.1\n"},
      {"GET /p? HTTP/1.0", "path=/p\nquery=\nhasQuery=1\nscheme=\nhost=\nproto=HTTP/1.0\n"},
      {"GET http://example.com:8080/x/y?q=1 HTTP/1.1",
       "path=/x/y\nquery=q=1\nhasQuery=1\nscheme=http\nhost=example.com:8080\nproto=HTTP/1.1\n"},
      {"GET HTTP://h HTTP/1.1", "path=\nquery=\nhasQuery=0\nscheme=HTTP\nhost=h\nproto=HTTP/1.1\n"},
      {"CONNECT example.com:443 HTTP/1.1",
       "path=\nquery=\nhasQuery=0\nscheme=\nhost=\nproto=HTTP/1.1\n"},
  };
  for (const Case& c : cases) {
    TestHandler handler;
    httpserver::Exchange e =
        serveBytes(handler, c.line + "\r\nHost: test\r\n\r\n", 0, "198.51.100.7:4242");
    std::string body = Body(e.answers);
    // The target is whatever lies between the first and the last space of the line: "GET /p?
    // HTTP/1.0" becomes "/p? HTTP/1.0" and then "/p?".
    std::string target = c.line.substr(c.line.find(' ') + 1);
    target.resize(target.rfind(' '));
    EXPECT_EQ(body, "method=" + c.line.substr(0, c.line.find(' ')) + "\ntarget=" + target + "\n" +
                        c.expected + "remote=198.51.100.7:4242\n")
        << c.line;
  }
}

TEST(SessionTest, MethodIsKeptAsReceived) {
  TestHandler handler;
  httpserver::Exchange e = serveBytes(handler, "get /x HTTP/1.1\r\nHost: test\r\n\r\n");
  // Eleven characters cover "method=get" and its newline, so a longer or upper-case method would
  // not match.
  EXPECT_EQ(Body(e.answers).substr(0, 11), "method=get\n");
}

TEST(SessionTest, OptionsAsteriskIsAnsweredWithoutTheHandler) {
  TestHandler handler;
  httpserver::Exchange e =
      serveBytes(handler, "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n" + kSecond);
  // The search starts at 1 to pass over the first answer's own status line, so the cut falls where
  // the second answer begins.
  EXPECT_EQ(MaskDate(e.answers.substr(0, e.answers.find("HTTP/1.1", 1))),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  // The handler sees the request behind it, so the connection went on, but it never sees the "*"
  // target.
  EXPECT_EQ(handler.Targets(), std::vector<std::string>{"/second"});
}

TEST(SessionTest, PartialRequestWaitsForMore) {
  TestHandler handler;
  httpserver::Session session(handler, "192.0.2.1:1");
  std::string out;
  std::string input = "GET /hello HTTP/1.1\r\nHost: te";
  // Feed returns how many bytes it used up. For an unfinished head that is 0, and the caller must
  // keep those bytes and offer them again with more behind them, as the next call does.
  EXPECT_EQ(session.Feed(input, out), 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(session.Closing());
  input += "st\r\n\r\n";
  // The second call gets the whole request from its start, not just the new bytes, so its full
  // length is what it reports as used.
  EXPECT_EQ(session.Feed(input, out), input.size());
  EXPECT_EQ(out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(session.Closing());
}

TEST(SessionTest, HeadSizeLimit) {
  for (std::size_t piece : {0, 65536}) {
    TestHandler handler;
    // One handler serves all the sizes in this loop, so the single call expected after it shows
    // that exactly one case got through to it.
    for (const HeadSizeCase& c : HeadSizeCases(httpserver::kMaxHeadBytes)) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      httpserver::Exchange r = serveBytes(handler, c.request, piece);
      if (c.answered) {
        EXPECT_EQ(r.answers.substr(0, 17), "HTTP/1.1 200 OK\r\n");
      } else {
        EXPECT_EQ(MaskDate(r.answers), ErrorAnswer(431, "Request Header Fields Too Large"));
      }
      EXPECT_EQ(r.closed, !c.answered);
    }
    EXPECT_EQ(handler.calls, 1);
  }
  // No end of head in sight: the answer comes without waiting for one.
  TestHandler handler;
  // The field value alone is as long as the limit, so together with the request line and "X: " the
  // head is already over it, though no line end or blank line has come after the value.
  httpserver::Exchange endless =
      serveBytes(handler, "GET / HTTP/1.1\r\nX: " + std::string(httpserver::kMaxHeadBytes, 'x'));
  EXPECT_EQ(MaskDate(endless.answers), ErrorAnswer(431, "Request Header Fields Too Large"));
}

TEST(SessionTest, UnreadBodiesAreDroppedUpToTheAllowance) {
  for (const DiscardCase& c : DiscardCases(httpserver::kMaxDiscardBytes)) {
    TestHandler handler;
    // Reads of 4096 bytes make a large body arrive in many parts, so the allowance has to be
    // counted across reads and not within one.
    httpserver::Exchange e = serveBytes(handler, c.request + kSecond, 4096);
    EXPECT_EQ(e.closed, !c.kept) << c.name;
    // A kept connection gives two answers, with no close option in either. Otherwise the first
    // answer announces the close and the second request gets none.
    EXPECT_EQ(Count(e.answers, "HTTP/1.1 200 OK\r\n"), c.kept ? 2u : 1u) << c.name;
    EXPECT_EQ(Count(e.answers, "Connection: close\r\n"), c.kept ? 0u : 1u) << c.name;
  }
}

// Whether a connection carries the request that follows: a close option
// ends it in either version, wherever it stands beside a keep-alive.
TEST(SessionTest, ConnectionOptionsDecideWhetherTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::string request;  // a request of /first
    bool kept;
  };
  // The two prefixes also serve below to tell the versions apart, so each case must begin with one
  // of them unchanged.
  const std::string v10 = "GET /first HTTP/1.0\r\n";
  const std::string v11 = "GET /first HTTP/1.1\r\nHost: test\r\n";
  const Case cases[] = {
      {"HTTP/1.0 without the field", v10 + "\r\n", false},
      {"HTTP/1.0 keep-alive", v10 + "Connection: keep-alive\r\n\r\n", true},
      {"HTTP/1.0 keep-alive, close", v10 + "Connection: keep-alive, close\r\n\r\n", false},
      {"HTTP/1.0 close, keep-alive", v10 + "Connection: Close, Keep-Alive\r\n\r\n", false},
      {"HTTP/1.0 keep-alive field, then close field",
       v10 + "Connection: keep-alive\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0 close field, then keep-alive field",
       v10 + "Connection: close\r\nConnection: keep-alive\r\n\r\n", false},
      {"HTTP/1.1 without the field", v11 + "\r\n", true},
      {"HTTP/1.1 keep-alive, close", v11 + "Connection: keep-alive, close\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    TestHandler handler;
    httpserver::Exchange e = serveBytes(handler, c.request + kSecond);
    EXPECT_EQ(e.closed, !c.kept) << c.name;
    const std::vector<std::string> served =
        c.kept ? std::vector<std::string>{"/first", "/second"} : std::vector<std::string>{"/first"};
    EXPECT_EQ(handler.Targets(), served) << c.name;
    // Starting at 1 skips the first answer's own status line. When there is no second answer, find
    // gives npos and the whole string is kept.
    std::string first = e.answers.substr(0, e.answers.find("HTTP/1.1 200", 1));
    bool keepAliveSent = first.find("Connection: keep-alive\r\n") != std::string::npos;
    bool closeSent = first.find("Connection: close\r\n") != std::string::npos;
    // An answer states only what differs from its version's default: keep-alive when HTTP/1.0 goes
    // on, close when HTTP/1.1 ends. Comparing with == also checks that the option is missing in
    // all the other cases.
    EXPECT_EQ(keepAliveSent, c.kept && c.request.starts_with(v10)) << c.name;
    EXPECT_EQ(closeSent, !c.kept && c.request.starts_with(v11)) << c.name;
  }
}

TEST(SessionTest, PipelinedAnswersComeInOrderAcrossFlushes) {
  TestHandler handler;
  httpserver::Session session(handler, "192.0.2.1:1");
  std::string input;
  for (int i = 0; i < 100; ++i) input += Get("/big?n=2000&i=" + std::to_string(i));
  std::string all;
  std::size_t used = 0;
  int calls = 0;
  // Feed may stop before the input is used up, so it is called again with the rest. The cap on
  // calls and the break at 0 bytes used make a stalled session fail the test instead of hanging
  // it.
  while (used < input.size() && calls < 1000) {
    std::string out;
    std::size_t n = session.Feed(std::string_view(input).substr(used), out);
    // The output is new in each round, so this bounds a single Feed. It may go past the flush size
    // by the answer that crosses it, and 4096 leaves room for a body of 2000 bytes and its head.
    EXPECT_LE(out.size(), httpserver::kFlushBytes + 4096);
    used += n;
    all += out;
    ++calls;
    if (n == 0) break;
  }
  EXPECT_EQ(used, input.size());
  EXPECT_GT(calls, 1);  // it stopped to let the answers go out
  EXPECT_EQ(Count(all, "HTTP/1.1 200 OK\r\n"), 100u);
  auto targets = handler.Targets();
  ASSERT_EQ(targets.size(), 100u);
  // With 100 numbered targets, a request that was skipped, repeated or reordered at a stop between
  // two calls shows up at its index.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(targets[i], "/big?n=2000&i=" + std::to_string(i));
}

// Mutations of the streams above, with a fixed seed: whatever the bytes, the
// answers and the close do not depend on how the bytes are cut into reads.
TEST(SessionTest, AnswersDoNotDependOnHowBytesArrive) {
  std::vector<std::string> seeds;
  for (const BadCase& c : BadCases()) seeds.push_back(c.request + kSmuggled);
  for (const BodyCase& c : BodyCases()) seeds.push_back(c.request + kSecond);
  // The literal is split after \x80 because a hex escape takes in every hex digit behind it:
  // joined, the "09afAF" would become part of the escape.
  static const char kBytes[] =
      "\r\n :;,\t\x01\x7f\x80"
      "09afAF/?%*.HTTP/1.0chunked";
  // The generator's sequence is set by the standard for a given seed, so a failing stream comes up
  // again in the next run.
  std::mt19937 rng(20240601);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::string s = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
      // Edits can leave the string empty, and a remainder by 0 is undefined, so the offset is then
      // 0. Inserting still works there, while erasing and replacing are skipped.
      std::size_t at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 4) {
        case 0:
          // Erasing takes 1 to 3 bytes, and erase stops at the end of the string, so an offset
          // near the end needs no check.
          if (!s.empty()) s.erase(at, 1 + rng() % 3);
          break;
        case 1:
          // The array's size counts its terminating zero, and the -1 keeps that byte from being
          // picked.
          s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]);
          break;
        case 2:
          if (!s.empty()) s[at] = kBytes[rng() % (sizeof kBytes - 1)];
          break;
        default:
          // Up to 39 bytes from the start of another stream go in, which can put a request line or
          // part of a head in the middle of this one.
          s.insert(at, seeds[rng() % seeds.size()].substr(0, rng() % 40));
          break;
      }
    }
    // Each run has a handler of its own, so the targets compared below come from that run alone.
    TestHandler whole, pieces;
    httpserver::Exchange a = serveBytes(whole, s);
    // The read size is 1 to 7. It must not be 0, which would mean one read and compare the stream
    // with itself.
    httpserver::Exchange b = serveBytes(pieces, s, 1 + rng() % 7);
    ASSERT_EQ(MaskDate(a.answers), MaskDate(b.answers)) << testing::PrintToString(s);
    ASSERT_EQ(a.closed, b.closed) << testing::PrintToString(s);
    ASSERT_EQ(whole.Targets(), pieces.Targets()) << testing::PrintToString(s);
  }
}

// Every stream of the tables above, and two requests on one connection, cut
// into two reads at every offset: the answers, the close and what reached
// the handler are those of the stream in one read.
TEST(SessionTest, AnswersAreTheSameSplitAtEveryOffset) {
  // The first stream holds two good requests, so some cuts fall inside the second one. The other
  // begins with an empty line, so a cut can also fall between or right after the CR and LF that
  // come before a request line.
  std::vector<std::string> streams = {
      "GET /a HTTP/1.1\r\nHost: test\r\n\r\nGET /b?q HTTP/1.1\r\nHost: test\r\n\r\n",
      "\r\nOPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n" + kSmuggled};
  for (const BadCase& c : BadCases()) streams.push_back(c.request + kSmuggled);
  for (const BodyCase& c : BodyCases()) streams.push_back(c.request + kSecond);
  for (const std::string& s : streams) {
    TestHandler whole;
    const httpserver::Exchange once = serveBytes(whole, s);
    // Offsets run from 1 to one less than the length, so neither of the two reads is ever empty.
    for (std::size_t at = 1; at < s.size(); ++at) {
      TestHandler split;
      const httpserver::Exchange twice = httpserver::serveSplit(split, s, at);
      ASSERT_EQ(MaskDate(twice.answers), MaskDate(once.answers))
          << "split at " << at << " of " << testing::PrintToString(s);
      ASSERT_EQ(twice.closed, once.closed)
          << "split at " << at << " of " << testing::PrintToString(s);
      ASSERT_EQ(split.Targets(), whole.Targets())
          << "split at " << at << " of " << testing::PrintToString(s);
    }
  }
}

// Redirects fd 2 to a file for the lifetime of the object.
class StderrCapture {
 public:
  // Members are set up in the order of their declaration, so the copy of the old descriptor is
  // made before the body points fd 2 at the file. The other way round, the copy would lead to the
  // file as well.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(fileno(file_), 2); }
  ~StderrCapture() {
    // This covers a capture whose Text was never called; fd 2 would otherwise go on pointing at
    // the temporary file after the object is gone.
    restore();
    std::fclose(file_);
  }
  // Reading ends the capture: what is written to fd 2 after this call goes to the old place. A
  // second call gives the same text again.
  std::string Text() {
    restore();
    std::string text;
    // The file and the redirected fd 2 share one file offset, which the captured writes have moved
    // to the end, so reading has to start with a rewind.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  // Runs its work once, whether Text or the destructor comes first. The -1 marks the saved
  // descriptor as given up; closing it twice could hit a number that has since been reused.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
};

TEST(SessionTest, AFailingHandlerGets500AndALine) {
  TestHandler handler;
  // The short-file flag puts the source position in each line, which the last check of this test
  // needs.
  linewriter::SetFlags(linewriter::kStandardFlags | linewriter::kShortFile);
  StderrCapture capture;
  httpserver::Exchange e = serveBytes(handler, Get("/throw") + kSecond, 0, "192.0.2.9:77");
  // The text is taken before the checks, so fd 2 is back in place by the time they run.
  std::string text = capture.Text();
  // The comparison is with everything that was sent, so it also shows that the request behind the
  // failing one got no answer.
  EXPECT_EQ(MaskDate(e.answers), ErrorAnswer(500, "Internal Server Error"));
  EXPECT_TRUE(e.closed);
  // Takes the short-file flag off again, so that tests run later in the same process do not log
  // positions.
  linewriter::SetFlags(linewriter::kStandardFlags);
  EXPECT_EQ(testsupport::Messages(text),
            std::vector<std::string>{"http: handler failed serving 192.0.2.9:77: boom"});
  // Twelve characters are the file name and the colon; the line number behind them is left out
  // because it changes with every edit of that file.
  EXPECT_EQ(testsupport::PositionOf(text).substr(0, 12), "session.cpp:");
}

}  // namespace

namespace {

// A request whose body arrives in pieces keeps what its head said, also
// when another connection on the same thread is served in between and its
// own decoded path takes the thread's scratch space.
TEST(SessionTest, ARequestWaitingForItsBodyKeepsItsHead) {
  std::vector<std::string> seen;
  // The handler copies the fields into strings of its own, so what it saw can be compared after
  // the buffers they came from have changed.
  auto record = [&](httpmsg::ResponseWriter& w, const httpmsg::Request& r) {
    seen.push_back(std::string(r.method) + " " + std::string(r.path) + " ?" +
                   std::string(r.rawQuery) + " " + std::string(r.host));
    w.Write("ok");
  };
  httpserver::Session waiting(record, "192.0.2.1:1");
  httpserver::Session other(record, "192.0.2.2:2");
  std::string out;
  const std::string head =
      "POST http://agent:8080/caf%C3%A9%20one?q=1 HTTP/1.1\r\nHost: agent:8080\r\n"
      "Content-Length: 6\r\n\r\nab";
  std::string in = head;
  // Erasing what Feed used up overwrites or shifts the bytes of the head in this buffer, so a
  // request still pointing into it would show wrong text later.
  in.erase(0, waiting.Feed(in, out));
  // Nothing is sent yet: the head promises 6 body bytes and only "ab" has come, so the handler has
  // not run.
  EXPECT_EQ(out, "");
  std::string second = "GET /other%20path?z HTTP/1.1\r\nHost: x\r\n\r\n";
  // The second session runs a whole request between the two halves of the first, with an escape in
  // its path, so that it needs decoding as well.
  EXPECT_EQ(other.Feed(second, out), second.size());
  in += "cdef";  // the head's bytes are gone from the buffer by now
  // The four new bytes complete the body of 6, and only now does the first request reach the
  // handler.
  in.erase(0, waiting.Feed(in, out));
  EXPECT_TRUE(in.empty());
  // The order shows that the request sent first was handled last. Its path is still decoded in
  // full, with %C3%A9 as two bytes and %20 as a space, and its host still has the port.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /other path ?z ",
                                            "POST /caf\xC3\xA9 one ?q=1 agent:8080"}));
}

}  // namespace

namespace {

// The base case that the sets below vary. The order of the three calls matters, since
// "other-order" sets the same fields in another one.
void setCors(httpmsg::Headers& h, std::string_view origin) {
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type");
}

// What a handler sets in one answer, by name; the thread keeps what it made
// of the last answer's fields, and must not carry any of it into the next.
using FieldSet = void (*)(httpmsg::ResponseWriter&);
// The transparent comparison lets a string_view, such as part of a path, be looked up without
// making a string. The lambdas capture nothing, as they must to convert to plain function
// pointers.
const std::map<std::string, FieldSet, std::less<>> kFieldSets = {
    {"none", [](httpmsg::ResponseWriter&) {}},
    {"cors", [](httpmsg::ResponseWriter& w) { setCors(w.Header(), "*"); }},
    {"other-value", [](httpmsg::ResponseWriter& w) { setCors(w.Header(), "https://a.example"); }},
    {"other-order",
     [](httpmsg::ResponseWriter& w) {
       // Same names and values as "cors", in another order, so the two differ only in the sequence
       // of the calls.
       auto& h = w.Header();
       h.Set("Access-Control-Allow-Headers", "Content-Type");
       h.Set("Access-Control-Allow-Origin", "*");
       h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
     }},
    {"fewer",
     [](httpmsg::ResponseWriter& w) {
       // The first two fields match "cors" exactly and the third is missing, so a third line left
       // from an earlier answer would show.
       auto& h = w.Header();
       h.Set("Access-Control-Allow-Origin", "*");
       h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
     }},
    {"renamed",
     [](httpmsg::ResponseWriter& w) {
       // As many fields as "cors", and the third even has the same value, so neither the count nor
       // the values tell them apart, just the name.
       auto& h = w.Header();
       h.Set("Access-Control-Allow-Origin", "*");
       h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
       h.Set("Access-Control-Expose-Headers", "Content-Type");
     }},
    {"lower-case",
     [](httpmsg::ResponseWriter& w) {
       auto& h = w.Header();
       // The names have the same length and letters as in "cors" and differ in case alone.
       h.Set("access-control-allow-origin", "*");
       h.Set("access-control-allow-methods", "GET, OPTIONS");
       h.Set("access-control-allow-headers", "Content-Type");
     }},
    {"deleted",
     [](httpmsg::ResponseWriter& w) {
       setCors(w.Header(), "*");
       // The field is removed and added back with the same value, so the set ends with the same
       // content as "cors" by way of a deletion.
       w.Header().Del("Access-Control-Allow-Methods");
       w.Header().Add("Access-Control-Allow-Methods", "GET, OPTIONS");
     }},
    {"typed",
     [](httpmsg::ResponseWriter& w) {
       setCors(w.Header(), "*");
       w.Header().Set("Content-Type", "application/json");
     }},
    {"typed-then-deleted",
     [](httpmsg::ResponseWriter& w) {
       setCors(w.Header(), "*");
       w.Header().Set("Content-Type", "application/json");
       // Deletes a field from the middle after a fourth one has been set, so the answer has a gap
       // where an earlier answer had a live field.
       w.Header().Del("Access-Control-Allow-Methods");
     }},
    {"dated",
     [](httpmsg::ResponseWriter& w) {
       setCors(w.Header(), "*");
       w.Header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
     }},
    {"closing",
     [](httpmsg::ResponseWriter& w) {
       setCors(w.Header(), "*");
       w.Header().Set("Connection", "close");
     }},
    {"changed-late",
     [](httpmsg::ResponseWriter& w) {
       setCors(w.Header(), "*");
       // The status fixes the fields of the answer. The change on the next line comes too late for
       // this answer, and must not turn up in the following one either.
       w.WriteHeader(200);
       w.Header().Set("Access-Control-Allow-Origin", "https://late.example");
     }},
};

void fieldsByPath(httpmsg::ResponseWriter& w, const httpmsg::Request& r) {
  // The path without its slash is the key. It must be a name from the table, because the result of
  // find is used without a check.
  kFieldSets.find(r.path.substr(1))->second(w);
  w.Write("{}");
}

TEST(SessionTest, AnAnswerDoesNotDependOnTheAnswersBeforeIt) {
  std::vector<std::string> kinds;
  for (const auto& [kind, set] : kFieldSets) kinds.push_back(kind);
  // Every call goes through serveBytes anew, so the only thing that can link one answer to the
  // next is what the thread itself keeps.
  const auto serve = [&](const std::string& kind) {
    return MaskDate(serveBytes(fieldsByPath, Get("/" + kind)).answers);
  };
  // Each answer as a thread that has served nothing else gives it.
  std::map<std::string, std::string> alone;
  for (const std::string& kind : kinds) {
    // A new thread for each kind starts with nothing kept. Joining it at once means that one
    // thread at a time writes to the map, so no lock is needed.
    std::thread([&] { alone[kind] = serve(kind); }).join();
  }
  // These two look at the reference answers themselves; the comparisons below would also pass if
  // every answer were wrong in the same way.
  EXPECT_NE(alone["cors"].find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(alone["changed-late"].find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  // Every history of two answers: what a map keeps beyond its live fields
  // comes from the answers before the last one too.
  std::thread([&] {
    // The 13 kinds give 13 * 13 * 13 = 2197 combinations with 4 answers each, all served on this
    // one thread so that what it keeps builds up from one to the next.
    for (const std::string& first : kinds) {
      for (const std::string& second : kinds) {
        for (const std::string& kind : kinds) {
          serve(first);
          serve(second);
          ASSERT_EQ(serve(kind), alone[kind]) << kind << " after " << first << ", " << second;
          // The same kind once more, right after itself: here the last answer's fields match
          // completely, which is when reusing them is most likely.
          ASSERT_EQ(serve(kind), alone[kind]) << kind << " again";
        }
      }
    }
  }).join();
}

}  // namespace
