// API version texts: the DOCKER_API_VERSION setting and the version a daemon
// offers in its ping answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dockerclient/dockerclient.hpp"

namespace dockerclient::detail {

// kDefaultApiVersion is the version spoken until a daemon or the environment
// says otherwise; a daemon that offers more is spoken to in this version.
inline constexpr std::string_view kDefaultApiVersion = "1.52";
// kMinimumApiVersion: a daemon that offers less is not negotiated with.
inline constexpr std::string_view kMinimumApiVersion = "1.44";

// parseVersionSetting reads a DOCKER_API_VERSION value: the two numbers in
// decimal, joined by ".", or nothing when the value sets no version (empty, or
// only a "v"). The failure is the client's creation failure.
Result<std::optional<std::string>> parseVersionSetting(std::string_view value);

// negotiatedVersion gives, from the "Api-Version" of a ping answer and the
// current version, the version to settle on, or nothing when negotiation fails
// (a malformed version, or one below kMinimumApiVersion).
std::optional<std::string> negotiatedVersion(std::string_view offered, std::string_view current);

// compareVersions compares numerically part by part (parts split at "."); a
// missing or non-numeric part counts as 0. Negative, zero or positive like
// strcmp.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace dockerclient::detail
