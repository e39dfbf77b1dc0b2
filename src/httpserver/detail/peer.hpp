// The peer of a connection as requests show it.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <sys/socket.h>

#include <cstddef>

namespace httpserver {

// formatPeer writes "127.0.0.1:45678" for an IPv4 client, also when it came
// through the IPv6 socket, and "[::1]:45678" (with "%zone" where it has one)
// for an IPv6 one; returns the length, at most size - 1.
std::size_t formatPeer(const sockaddr_storage& peer, char* out, std::size_t size) noexcept;

}  // namespace httpserver
