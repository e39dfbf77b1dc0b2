// The serving threads' reads, sends and waits, entered without glibc's
// cancellation points. Inside the server only.
//
// recv, send and epoll_wait are cancellation points: around each call glibc
// makes the thread asynchronously cancellable and then not, with an atomic
// compare-exchange each way, four locked operations of every keep-alive
// answer for nothing. The server never cancels a thread, so its hot calls
// enter the kernel through syscall(2), with the same results and errno.
//
// Under a sanitizer they stay glibc's, which the sanitizer intercepts:
// AddressSanitizer to check the buffers, ThreadSanitizer to see the order
// that sockets and epoll put between threads.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HTTPSERVER_GLIBC_CALLS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HTTPSERVER_GLIBC_CALLS 1
#endif
#endif

namespace httpserver::nocancel {

// Recv is recv(2).
inline ssize_t Recv(int fd, void* buf, std::size_t n, int flags) noexcept {
#ifdef HTTPSERVER_GLIBC_CALLS
  return ::recv(fd, buf, n, flags);
#else
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
#endif
}

// Send is send(2).
inline ssize_t Send(int fd, const void* buf, std::size_t n, int flags) noexcept {
#ifdef HTTPSERVER_GLIBC_CALLS
  return ::send(fd, buf, n, flags);
#else
  return ::syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
#endif
}

// EpollWait is epoll_wait(2). The call is epoll_pwait without a signal mask,
// which is what epoll_wait is; arm64 has only the latter.
inline int EpollWait(int epfd, epoll_event* events, int max, int timeout) noexcept {
#ifdef HTTPSERVER_GLIBC_CALLS
  return ::epoll_wait(epfd, events, max, timeout);
#else
  return static_cast<int>(::syscall(SYS_epoll_pwait, epfd, events, max, timeout, nullptr, 0));
#endif
}

}  // namespace httpserver::nocancel
