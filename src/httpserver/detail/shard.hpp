// One serving thread: its event loop and the connections it serves. Inside
// the server only.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "httpserver/detail/eventloop.hpp"

namespace httpserver {

class Connection;

struct Shard {
  Shard() noexcept;

  EventLoop loop;
  // The connections of this thread, counted as they come to it (accepted
  // or moved here) and as they go; other threads read it to choose a move.
  std::atomic<int> live{0};
  std::thread thread;
  EventLoop::Watcher* acceptor = nullptr;  // its watcher of the listening socket
  // The bounds of a closing connection's drain (Options).
  std::chrono::milliseconds lingerTime{0};
  std::chrono::milliseconds lingerTimeout{0};
  // Every shard of the server, this one at `index`: where connections may
  // move to. Set before any thread starts.
  const std::vector<std::unique_ptr<Shard>>* all = nullptr;
  std::size_t index = 0;
  // Set by the shard's thread as it begins to serve; a shard whose thread
  // never ran is given no connection.
  std::atomic<bool> serving{false};
  // How busy the loop was in its last measured window, in thousandths.
  std::atomic<int> busy{0};

  // The loop's thread only, from here on.
  Connection* connections = nullptr;  // every connection it serves, to cut them at the end
  bool ending = false;                // the server is going away: no more trimming
  Connection* lingering = nullptr;    // the closing connections that drain, to bound their wait
  bool sweepPending = false;          // a timer will look at them
  int peak = 0;                       // most connections since memory was last trimmed
  bool trimPending = false;
  // The window of the loop's time being measured: when it began, and what
  // the loop had slept by then.
  std::chrono::steady_clock::time_point windowStart{};
  std::int64_t sleptAtWindowStart = 0;

  // Opened runs as a connection of this thread starts serving.
  void Opened() noexcept {
    const int now = live.load(std::memory_order_relaxed);
    if (now > peak) peak = now;
  }
  // Closed runs as a connection of this thread ends. Once most of the
  // connections that a burst brought have gone, the memory that they held
  // goes back to the system a moment later.
  void Closed() noexcept;
  // RoundEnded runs after each round of the loop. Once a window has
  // passed, it publishes how busy the loop was, lets the loop poll before
  // it sleeps while it is busy, and moves connections to another shard
  // when ChooseMove says so.
  void RoundEnded() noexcept;
  // BusyNow is how busy the shard counts as for another shard at `now`:
  // idle when it has slept through a whole window, full when it has been
  // awake for one (its own figure comes only after a wait), and otherwise
  // what it published last.
  int BusyNow(std::chrono::steady_clock::time_point now) const noexcept;

 private:
  struct RoundWatcher final : EventLoop::Watcher {
    explicit RoundWatcher(Shard& s) noexcept;
    Shard& shard;
  };
  RoundWatcher roundWatcher_{*this};
};

}  // namespace httpserver
