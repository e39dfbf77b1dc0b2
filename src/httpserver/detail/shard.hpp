// One serving thread: its event loop and the connections it serves. Inside
// the server only.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "httpserver/detail/eventloop.hpp"

namespace httpserver {

class Connection;

struct Shard {
  EventLoop loop;
  // The connections of this thread, counted as they are handed to it, so
  // that the choice of a thread for the next one sees them at once.
  std::atomic<int> live{0};
  std::thread thread;
  EventLoop::Watcher* acceptor = nullptr;  // its watcher of the listening socket
  // The bounds of a closing connection's drain (Options).
  std::chrono::milliseconds lingerTime{0};
  std::chrono::milliseconds lingerTimeout{0};

  // The loop's thread only, from here on.
  Connection* connections = nullptr;  // every connection it serves, to cut them at the end
  bool ending = false;                // the server is going away: no more trimming
  Connection* lingering = nullptr;    // the closing connections that drain, to bound their wait
  bool sweepPending = false;          // a timer will look at them
  int peak = 0;                       // most connections since memory was last trimmed
  bool trimPending = false;

  // Opened runs as a connection of this thread starts serving.
  void Opened() noexcept {
    const int now = live.load(std::memory_order_relaxed);
    if (now > peak) peak = now;
  }
  // Closed runs as a connection of this thread ends. Once most of the
  // connections that a burst brought have gone, the memory that they held
  // goes back to the system a moment later.
  void Closed() noexcept;
};

}  // namespace httpserver
