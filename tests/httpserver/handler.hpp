// Shared by the server's tests: a handler with a few behaviours chosen by
// path, and the request and answer texts the cases are written in. The
// client side is the tests' one HTTP client, support/http.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpmsg/httpmsg.hpp"
#include "support/http.hpp"

namespace httpserver_test {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::MaskDate;
using testsupport::Received;

// Builds the exact texts that tests send and expect, and answers requests with a behaviour picked
// by path. Expected error answers carry "Date: *", the form MaskDate gives received ones, and
// compute Content-Length from the body, newline included. One TestHandler serves all threads of a
// server while the test thread reads its records, so the target list is guarded by a mutex and the
// call count is atomic. Each call is recorded before its path is looked at, so the records cover
// every branch.
inline std::string ErrorAnswer(int status, std::string_view reason, bool v10 = false) {
  std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  return std::string(v10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
         std::string(reason) + "\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + (v10 ? "" : "Connection: close\r\n") +
         "\r\n" + body;
}

// Finds the first "key=" by plain text search, so a key must not be the tail of an earlier one.
// Digits are read up to the first other character: "n=1000&i=7" gives 1000 for n.
inline std::size_t QueryNumber(std::string_view query, std::string_view key) {
  std::size_t at = query.find(std::string(key) + "=");
  // Without the key the result is 0, so /big alone writes an empty body.
  if (at == std::string_view::npos) return 0;
  return std::stoul(std::string(query.substr(at + key.size() + 1)));
}

// Behaviour by path; every call is counted and its target kept.
struct TestHandler {
  // Mutable, like the records below, because the call operator is const but still has to lock and
  // record.
  mutable std::mutex mutex;
  mutable std::vector<std::string> targets;
  mutable std::atomic<int> calls{0};

  // Returns a copy made under the lock, so the caller can walk it while serving threads go on
  // adding.
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return targets;
  }

  void operator()(httpmsg::ResponseWriter& w, const httpmsg::Request& r) const {
    ++calls;
    {
      std::lock_guard<std::mutex> lock(mutex);
      targets.emplace_back(r.target);
    }
    std::string_view path = r.path;
    if (path == "/hello") {
      w.Write("hello world\n");
    } else if (path == "/calls") {  // how many requests reached the handler so far
      w.Write(std::to_string(calls.load()));
    } else if (path == "/thread") {  // which serving thread answers
      std::ostringstream id;
      id << std::this_thread::get_id();
      w.Write(id.str());
    } else if (path == "/busy") {  // keeps its thread busy for us=N microseconds, then says which
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(QueryNumber(r.rawQuery, "us"));
      while (std::chrono::steady_clock::now() < until) {
      }
      std::ostringstream id;
      id << std::this_thread::get_id();
      w.Write(id.str());
    } else if (path == "/html") {
      w.Write("<html><body>hi</body></html>");
    } else if (path == "/headers") {
      auto& h = w.Header();
      h.Set("X-Zeta", "z");
      h.Set("x-alpha", "\t a\r\nb \r\n");
      h.Set("X-Empty", "");
      // Breaks inside and across eight-byte words, and at either end.
      h.Set("X-Long", "\r 0123456\r89abcdef\n\r0123456789abcde\n \n");
      h.Add("Set-Cookie", "b=2");
      h.Add("Set-Cookie", "a=1");
      h.Set("Bad Name", "dropped");
      h.Set("Content-Length", "999");
      w.Write("{}");
    } else if (path == "/status") {
      w.WriteHeader(405);
    } else if (path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("ignored");
    } else if (path == "/late") {
      w.WriteHeader(201);
      w.Header().Set("X-Late", "1");
      w.Write("x");
    } else if (path == "/typed") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("{}");
    } else if (path == "/big") {
      std::string body(QueryNumber(r.rawQuery, "n"), 'a');
      w.Write(body);
    } else if (path == "/close") {
      w.Header().Set("Connection", "close");
      w.Write("bye\n");
    } else if (path == "/throw") {
      throw std::runtime_error("boom");
    } else if (path == "/empty") {
      // writes nothing, sets nothing
    } else {
      w.Header().Set("Content-Type", "text/plain");
      std::string text = "method=" + std::string(r.method) + "\ntarget=" + std::string(r.target) +
                         "\npath=" + std::string(r.path) + "\nquery=" + std::string(r.rawQuery) +
                         "\nhasQuery=" + (r.hasQuery ? "1" : "0") +
                         "\nscheme=" + std::string(r.scheme) + "\nhost=" + std::string(r.host) +
                         "\nproto=" + std::string(r.proto) +
                         "\nremote=" + std::string(r.remoteAddr) + "\n";
      w.Write(text);
    }
  }
};

// extra holds whole field lines, each with its own CRLF, as in "Connection: close\r\n"; the empty
// line that ends the head is added after it.
inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace httpserver_test
