// Many short loopback clients at once, driven from one thread with
// non-blocking sockets and epoll: each connects, sends its bytes, reads a
// number of answers and ends its connection in a chosen way. Used by the
// integration tests and by bench/crowd, so that both drive the agent alike.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace crowd {

using namespace std::chrono_literals;

enum class Ending {
  kFin,        // close(2) once the answers are read: a FIN
  kReset,      // SO_LINGER {1, 0}, then close(2): a RST
  kHalfClose,  // shutdown(SHUT_WR) right after sending; then the answers, then the peer's FIN
};

struct Client {
  std::string send;  // sent whole as soon as the connection is up
  int answers = 0;   // complete answers to read before the connection ends
  Ending ending = Ending::kFin;
};

struct FloodOptions {
  int port = 0;
  int count = 0;
  int concurrency = 500;                      // connections open at once, at most
  std::chrono::milliseconds perClient = 10s;  // from connect to the end of one client
  std::chrono::milliseconds total = 120s;     // the whole flood
  std::string okStatus = "HTTP/1.1 200 ";     // what an answer counted as good starts with
};

struct Tally {
  int started = 0;
  int connectFailed = 0;  // refused, reset or timed out before the connection was up
  int complete = 0;       // every answer arrived (and, half-closed, the peer closed after them)
  int short_ = 0;         // ended (EOF, reset, time limit) before every answer arrived
  int notClosed = 0;      // half-closed: every answer arrived but the peer never closed
  long answers = 0;       // complete answers read, all clients
  long goodAnswers = 0;   // of them, those that start with okStatus
  bool timedOut = false;  // the flood hit its total limit with clients left
};

// Runs `count` clients, client i shaped by plan(i).
Tally Flood(const FloodOptions& options, const std::function<Client(int)>& plan);

// Counts complete HTTP answers (head, then a body framed by Content-Length)
// at the front of `data`; consumed bytes are removed. Adds to `good` those
// starting with `okStatus`.
int TakeAnswers(std::string& data, const std::string& okStatus, long& good);

// Raises this process's soft RLIMIT_NOFILE to its hard limit; returns the new soft limit.
long RaiseFileLimit();

}  // namespace crowd
