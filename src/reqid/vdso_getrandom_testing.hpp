// Test and benchmark access to vdso::fill: which path served a thread, its
// state, and a switch to the system call. Not for the agent itself.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace reqid::vdso::testing {

enum class Path { kNone, kVdso, kSystemCall };

// The size of one state as the vDSO gives it; 0 where this process's vDSO has
// no getrandom (or refused to size its state), so that every fill takes the
// system call.
std::size_t stateSize() noexcept;

// Sends every thread's later fills through the system call (true), or back to
// the vDSO where it has getrandom (false). Also clears a fall-back-for-good.
void forceSystemCall(bool on) noexcept;

// How the calling thread's last successful fill was served.
Path lastPath() noexcept;

// The calling thread's state, or nullptr before its first fill through the
// vDSO (and always where there is none).
const void* stateOfThisThread() noexcept;

// What fill does with one answer of the vDSO to a request for `len` bytes.
enum class Verdict { kFilled, kAgain, kSystemCallForGood };
Verdict judge(ssize_t answer, std::size_t len) noexcept;

}  // namespace reqid::vdso::testing
