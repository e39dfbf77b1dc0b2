// Read and answer buffers of the connections, and each thread's stock of
// them. A connection holds a read buffer only while it has received bytes
// to work on, and an answer buffer only while it answers: an idle one holds
// neither.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "httpserver/limits.hpp"

namespace httpserver {

inline constexpr std::uint32_t kReadBufferBytes = 8192;
inline constexpr std::uint32_t kMaxReadBufferBytes = kMaxHeadBytes + kReadBufferBytes;

// Each thread keeps its own stock, so that lending takes no lock (a buffer
// may come back on another thread, which then keeps it).
std::unique_ptr<char[]> takeReadBuffer();
void giveReadBuffer(std::unique_ptr<char[]>& b, std::uint32_t size) noexcept;
std::string takeAnswerBuffer();
void giveAnswerBuffer(std::string& s) noexcept;
// dropStock frees this thread's stock, once its connections have gone.
void dropStock() noexcept;

// ReadBuffer holds the received bytes of one connection that the session
// has not consumed.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() {
    if (data_) giveReadBuffer(data_, size_);
  }
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += static_cast<std::uint32_t>(n);
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // prepare makes room at the end: a buffer from the stock, the unconsumed
  // bytes moved to the front, or a larger buffer for a long head.
  void prepare() {
    if (!data_) {
      data_ = takeReadBuffer();
      size_ = kReadBufferBytes;
      begin_ = end_ = 0;
    }
    if (end_ < size_) return;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (size_ < kMaxReadBufferBytes) {
      std::uint32_t bigger = size_ * 2 < kMaxReadBufferBytes ? size_ * 2 : kMaxReadBufferBytes;
      std::unique_ptr<char[]> b(new char[bigger]);
      std::memcpy(b.get(), data_.get(), end_);
      giveReadBuffer(data_, size_);
      data_ = std::move(b);
      size_ = bigger;
    }
  }
  char* tail() { return data_.get() + end_; }
  std::size_t space() const { return size_ - end_; }
  void grew(std::size_t n) { end_ += static_cast<std::uint32_t>(n); }
  // release gives the buffer back while it holds nothing.
  void release() {
    if (data_ && empty()) giveReadBuffer(data_, size_);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

}  // namespace httpserver
