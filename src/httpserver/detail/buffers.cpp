// The per-thread stock of read and answer buffers.
#include "httpserver/detail/buffers.hpp"

#include <vector>

namespace httpserver {
namespace {

constexpr std::size_t kStockSize = 16;
constexpr std::size_t kAnswerReserve = 4096;
// With 16 strings of at most 64 KiB each, a thread's idle answer buffers stay within about 1 MiB.
constexpr std::size_t kMaxPooledAnswer = 64 * 1024;

// The vectors get their full room up front, so that giving a buffer back
// never allocates (and so never throws).
struct Stock {
  Stock() {
    in.reserve(kStockSize);
    out.reserve(kStockSize);
  }
  std::vector<std::unique_ptr<char[]>> in;
  std::vector<std::string> out;
};

Stock& stock() {
  thread_local Stock s;
  return s;
}

}  // namespace

std::unique_ptr<char[]> takeReadBuffer() {
  auto& v = stock().in;
  if (v.empty()) return std::unique_ptr<char[]>(new char[kReadBufferBytes]);
  std::unique_ptr<char[]> b = std::move(v.back());
  v.pop_back();
  return b;
}

void giveReadBuffer(std::unique_ptr<char[]>& b, std::uint32_t size) noexcept {
  auto& v = stock().in;
  // Only base-size buffers are kept, because takeReadBuffer reports no size and
  // ReadBuffer::prepare assumes 8192 bytes; one grown to 16384 is freed. The capacity test matters
  // after dropStock failed to reserve: push_back would then allocate inside a noexcept function.
  if (size == kReadBufferBytes && v.size() < kStockSize && v.capacity() > v.size()) {
    v.push_back(std::move(b));
  }
  b.reset();
}

std::string takeAnswerBuffer() {
  auto& v = stock().out;
  if (v.empty()) {
    std::string s;
    s.reserve(kAnswerReserve);
    return s;
  }
  // Strings are cleared before they are stocked, so this one comes back empty with its capacity
  // intact.
  std::string s = std::move(v.back());
  v.pop_back();
  return s;
}

void giveAnswerBuffer(std::string& s) noexcept {
  auto& v = stock().out;
  if (s.capacity() <= kMaxPooledAnswer && v.size() < kStockSize && v.capacity() > v.size()) {
    s.clear();
    v.push_back(std::move(s));
  }
  // Clearing alone would leave a refused string its large allocation; the swap frees it.
  std::string().swap(s);
}

void dropStock() noexcept {
  Stock& s = stock();
  std::vector<std::unique_ptr<char[]>>().swap(s.in);
  std::vector<std::string>().swap(s.out);
  // If this fails, capacity can stay 0, and returned buffers are then freed instead of stocked.
  try {
    s.in.reserve(kStockSize);
    s.out.reserve(kStockSize);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace httpserver
