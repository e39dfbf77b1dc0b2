// API version texts: the DOCKER_API_VERSION setting and the version a daemon
// offers in its ping answer.
#pragma once

#include <string>
#include <string_view>

namespace dockerclient {

// The version spoken until a daemon or the environment says otherwise; a
// daemon that offers more is spoken to in this version.
inline constexpr std::string_view kDefaultApiVersion = "1.52";
// A daemon that offers less is not negotiated with.
inline constexpr std::string_view kMinimumApiVersion = "1.44";

struct VersionSetting {
  enum class Kind { Unset, Valid, Invalid };
  Kind kind = Kind::Unset;
  std::string version;  // Valid: the two numbers in decimal, joined by "."
  std::string failure;  // Invalid: the whole failure text
};

// Reads a DOCKER_API_VERSION value.
VersionSetting ParseVersionSetting(std::string_view value);

// From the "Api-Version" of a ping answer and the current version: the
// version to settle on, or the empty text when negotiation fails (a
// malformed version, or one below kMinimumApiVersion).
std::string NegotiatedVersion(std::string_view offered, std::string_view current);

// Numeric comparison part by part (parts split at "."); a missing or
// non-numeric part counts as 0. Negative, zero or positive like strcmp.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace dockerclient
