#include "linewriter/linewriter.hpp"

#include "linewriter/detail/clock.hpp"
#include "linewriter/write.hpp"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace linewriter {
namespace {

std::atomic<unsigned> gFlags{kStandardFlags};
std::mutex gWriteMutex;
constexpr int kSpinTries = 2000;
// What a line buffer keeps for the next lines at most.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Per thread: the date and time text of the last second seen, so that the
// calendar conversion runs once per second and not once per line.
struct ClockText {
  time_t second = -1;
  unsigned flags = 0;
  char text[32];
  std::size_t size = 0;
};

}  // namespace

void detail::AppendClock(std::string& out, unsigned flags, const timespec& now) {
  thread_local ClockText cache;
  unsigned clockFlags = flags & (kDate | kTime | kUTC);
  if (cache.second != now.tv_sec || cache.flags != clockFlags) {
    struct tm tm;
    if (flags & kUTC) {
      gmtime_r(&now.tv_sec, &tm);
    } else {
      localtime_r(&now.tv_sec, &tm);
    }
    char* p = cache.text;
    if (flags & kDate) {
      int year = tm.tm_year + 1900;
      auto r = std::to_chars(p, p + 6, year);
      if (r.ptr - p < 4) {  // keep four digits for early years
        std::size_t n = static_cast<std::size_t>(r.ptr - p);
        std::memmove(p + (4 - n), p, n);
        std::memset(p, '0', 4 - n);
        r.ptr = p + 4;
      }
      p = r.ptr;
      *p++ = '/';
      put2(p, tm.tm_mon + 1), p += 2;
      *p++ = '/';
      put2(p, tm.tm_mday), p += 2;
      *p++ = ' ';
    }
    if (flags & kTime) {
      put2(p, tm.tm_hour), p += 2;
      *p++ = ':';
      put2(p, tm.tm_min), p += 2;
      *p++ = ':';
      put2(p, tm.tm_sec), p += 2;
    }
    cache.size = static_cast<std::size_t>(p - cache.text);
    cache.second = now.tv_sec;
    cache.flags = clockFlags;
  }
  out.append(cache.text, cache.size);
  if (flags & kTime) {
    if (flags & kMicroseconds) {
      char us[8];
      us[0] = '.';
      long v = now.tv_nsec / 1000;
      for (int i = 6; i >= 1; --i, v /= 10) us[i] = static_cast<char>('0' + v % 10);
      out.append(us, 7);
    }
    out.push_back(' ');
  }
}

namespace {

void appendPosition(std::string& out, unsigned flags, const Position& pos) {
  std::string_view file = pos.file ? pos.file : "???";
  if (flags & kShortFile) {
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  }
  out.append(file);
  out.push_back(':');
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, pos.line);
  out.append(buf, r.ptr);
  out.append(": ");
}

// The lock is held for one write(2), a short while. A thread that finds it
// taken spins for about that long before it sleeps: sleeping on the futex
// and being woken costs two context switches, more than the wait itself, and
// with two serving threads logging three lines per request it happened on
// most requests.
void lockSpinning() noexcept {
  for (int i = 0; i < kSpinTries; ++i) {
    if (gWriteMutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  gWriteMutex.lock();
}

thread_local Batch* gCapture = nullptr;

}  // namespace

void lockWriter() noexcept {
  lockSpinning();
}

void unlockWriter() noexcept {
  gWriteMutex.unlock();
}

void writeLocked(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the line is lost; logging never fails its caller
    }
  }
}

void writeLinesLocked(const Batch& batch) noexcept {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string_view line = batch.Line(i);
    writeLocked(line.data(), line.size());
  }
}

void writeLine(const char* data, std::size_t size) noexcept {
  lockSpinning();
  writeLocked(data, size);
  gWriteMutex.unlock();
}

void Batch::Add(std::string_view line) {
  text_.append(line);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void Batch::clear() noexcept {
  if (text_.capacity() > kKeptLineBytes) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
  ends_.clear();
}

void Write(Batch& batch) noexcept {
  if (batch.empty()) return;
  lockSpinning();
  writeLinesLocked(batch);
  gWriteMutex.unlock();
  batch.clear();
}

Capture::Capture(Batch& batch) noexcept : outer_(gCapture) {
  gCapture = &batch;
}

Capture::~Capture() {
  gCapture = outer_;
}

void SetFlags(unsigned flags) noexcept {
  gFlags.store(flags, std::memory_order_relaxed);
}

namespace {

unsigned flags() noexcept {
  return gFlags.load(std::memory_order_relaxed);
}

}  // namespace

void Output(Position pos, std::string_view lead, std::string_view format,
            std::span<const msgformat::Arg> args) noexcept {
  // The zone is settled from TZ (or the system's setting) by the first line and
  // not looked up again.
  static const bool zoneSettled = (tzset(), true);
  (void)zoneSettled;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned flags = linewriter::flags();

  thread_local std::string line;
  line.clear();
  try {
    if (flags & (kDate | kTime)) detail::AppendClock(line, flags, now);
    if (flags & (kShortFile | kLongFile)) appendPosition(line, flags, pos);
    line.append(lead);
    msgformat::AppendFormat(line, format, args);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (gCapture) gCapture->Add(line);
  } catch (const std::bad_alloc&) {
    return;  // out of memory: the line is lost
  }
  if (!gCapture) writeLine(line.data(), line.size());
  // A rare huge message should not pin its buffer for the thread's lifetime.
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

}  // namespace linewriter
