// The process-wide writer of log lines: a prefix of date, time and source
// position, then the message, written whole to standard error with one write(2).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgformat/msgformat.hpp"

namespace linewriter {

// Header settings: which fields make up the line prefix.
enum Flag : unsigned {
  kDate = 1,          // 2009/01/23
  kTime = 2,          // 01:23:23
  kMicroseconds = 4,  // 01:23:23.123123 (with kTime)
  kLongFile = 8,      // full file name as the build records it
  kShortFile = 16,    // base name of the file; wins over kLongFile
  kUTC = 32,          // universal time instead of local time
};
inline constexpr unsigned kStandardFlags = kDate | kTime;

// Process-wide; stored as one atomic value.
void SetFlags(unsigned flags) noexcept;

// A source position that a writer hands over with its line.
struct Position {
  const char* file;
  unsigned line;
};

// The position of the caller's own call: pass `linewriter::Here()` on the line
// that hands the message over.
// (The builtins rather than std::source_location: clang 14, which builds the
// fuzz targets, has no std::source_location with this standard library.)
constexpr Position Here(const char* file = __builtin_FILE(),
                        unsigned line = __builtin_LINE()) noexcept {
  return Position{file, line};
}

// Writes one line: prefix, `lead` (a fixed text such as a level word), then
// `format` with `args` put in, and a line feed unless the message already ends
// with one. The line is assembled in a buffer of the calling thread and written
// with one write(2) under the writer's lock; write failures are ignored.
void Output(Position pos, std::string_view lead, std::string_view format,
            std::span<const msgformat::Arg> args) noexcept;

// Batch holds finished lines that wait to be written: each one whole, in order.
class Batch {
 public:
  bool empty() const noexcept { return ends_.empty(); }
  std::size_t size() const noexcept { return ends_.size(); }
  std::size_t bytes() const noexcept { return text_.size(); }
  // Line gives the i-th line, its line feed included.
  std::string_view Line(std::size_t i) const noexcept {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  void Add(std::string_view line);
  // clear empties the batch; the text's buffer stays for the next lines
  // unless a rare huge line grew it.
  void clear() noexcept;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// Capture makes the lines that this thread writes while it lives go into
// `batch` instead of standard error. Captures nest; the innermost wins.
class Capture {
 public:
  explicit Capture(Batch& batch) noexcept;
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  Batch* outer_;
};

// Submit hands the lines of `batch` to the writer's own thread and leaves
// `batch` empty. That thread writes each line with one write(2) under the
// writer's lock, batch after batch in the order of Submit, then calls `done`
// (on that thread; it must not throw). Lines are never dropped: a standard
// error that blocks holds them, and with them whoever waits for `done`.
void Submit(Batch& batch, std::function<void()> done);

// TryWrite writes the lines of `batch` at once, and empties it, when that
// cannot block: nothing waits for the writer's thread, standard error has
// room (poll(2) says so), and the lines fit in what that room is sure to
// take (PIPE_BUF bytes). Otherwise it leaves the batch as it is and says so.
bool TryWrite(Batch& batch) noexcept;

// Write writes the lines of `batch`, each with one write(2), one after the
// other under one hold of the writer's lock, and empties it. For a standard
// error that cannot block (MayBlock is false): elsewhere TryWrite and Submit
// keep a slow reader from holding the lock.
void Write(Batch& batch) noexcept;

// MayBlock says whether a write to standard error can wait for a reader (a
// pipe, a socket, a terminal) rather than only for the disk (a file,
// /dev/null). Settled at the first call.
bool MayBlock() noexcept;

template <class... A>
void Printf(Position pos, std::string_view format, const A&... args) noexcept {
  const std::initializer_list<msgformat::Arg> list = {msgformat::Arg(args)...};
  Output(pos, {}, format, std::span<const msgformat::Arg>(list.begin(), list.size()));
}

}  // namespace linewriter
