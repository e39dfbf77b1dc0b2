// The kernel's random generator without a system call per read: Linux exports
// getrandom from its vDSO (x86_64 since 6.11, arm64 since 6.12), the same
// generator run in user space over a per-thread state that it keys from the
// kernel and rekeys whenever the kernel reseeds or the process forks. Every
// request draws an identifier, and a draw that way costs a fraction of the
// system call, which enters and leaves the kernel each time.
#pragma once

#include <cstddef>

namespace reqid::vdso {

// Fills all `len` bytes or fails. Through the vDSO, with the calling thread's
// own state (allocated on its first call, handed back when it ends), where
// the kernel exports getrandom there; by the getrandom(2) system call where it
// does not (older kernels, qemu-user), where the state cannot be had, and for
// good once the vDSO answers with an error other than EINTR.
bool fill(void* buf, std::size_t len) noexcept;

}  // namespace reqid::vdso
