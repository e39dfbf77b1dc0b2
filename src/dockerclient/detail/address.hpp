// The daemon address (DOCKER_HOST) and the request paths under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dockerclient/dockerclient.hpp"

namespace dockerclient::detail {

// kDefaultDaemonAddress is the address without DOCKER_HOST.
inline constexpr std::string_view kDefaultDaemonAddress = "unix:///var/run/docker.sock";
// kMaxSocketPath: sun_path holds 108 bytes; Linux takes a path that fills it
// without a NUL.
inline constexpr std::size_t kMaxSocketPath = 108;
// kUnixPlaceholderHost is sent as the Host of requests over a Unix socket,
// where the socket path would make no sense; ".localhost" names can never
// reach another machine.
inline constexpr std::string_view kUnixPlaceholderHost = "docker.localhost";

// DaemonAddress is where the daemon is, as DOCKER_HOST (or the default) says.
struct DaemonAddress {
  enum class Kind { kUnix, kTcp };
  Kind kind = Kind::kUnix;
  std::string text;        // the address as configured, for failure texts
  std::string socketPath;  // Unix
  // Tcp: host without brackets, the port given (empty when none), and the
  // authority as written ("[::1]:2375", "host"), which is the Host header.
  std::string host;
  std::string port;
  std::string authority;
  std::string basePath;  // only a "tcp" address has one
  // Set for an address whose host and port could not be read: the failure
  // of every connection to it.
  std::optional<Failure> unusable;
};

// parseDaemonAddress reads a DOCKER_HOST value (not empty); the failure is
// the client's creation failure.
Result<DaemonAddress> parseDaemonAddress(std::string_view value);

// defaultDaemonAddress is the default address, a Unix socket.
DaemonAddress defaultDaemonAddress();

// joinPath is `path` joined under `base` as a path: repeated "/" collapse,
// "." and ".." segments are resolved, the result is absolute and has no
// trailing "/".
std::string joinPath(std::string_view base, std::string_view path);

}  // namespace dockerclient::detail
