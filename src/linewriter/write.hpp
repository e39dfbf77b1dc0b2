// Inside the line writer: the one place that writes to standard error.
#pragma once

#include <cstddef>

namespace linewriter {

class Batch;

// writeLine writes `size` bytes with one write(2) under the writer's lock
// (more only where the kernel takes part of it); failures are ignored.
void writeLine(const char* data, std::size_t size) noexcept;

// The writer's lock, and a write under it.
void lockWriter() noexcept;
void unlockWriter() noexcept;
void writeLocked(const char* data, std::size_t size) noexcept;
// writeLinesLocked writes each line of `batch` with writeLocked, in order.
void writeLinesLocked(const Batch& batch) noexcept;

}  // namespace linewriter
