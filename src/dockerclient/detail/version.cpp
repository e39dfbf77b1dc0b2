/*
 * Parses version texts into pairs of signed 64-bit numbers and writes them back in plain decimal.
 * The setting and the daemon's offer share splitVersion and decimal, but only the setting may
 * carry a leading "v" or surrounding white space. Negotiation then orders the rebuilt text by
 * number, against the minimum first and the current version second.
 */
#include "dockerclient/detail/version.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "httpmsg/whitespace.hpp"
#include "msgformat/msgformat.hpp"

namespace dockerclient::detail {
namespace {

constexpr std::string_view kFormatted = "must be formatted <major>.<minor>";

std::string_view withoutV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// An optional sign, then decimal digits, within a signed 64-bit integer.
std::optional<std::int64_t> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // Parsed as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars stops at the first non-digit, so the end check is what refuses "44x"; ec reports a
  // number too big for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating while still unsigned wraps instead of overflowing, so a magnitude of 2^63 becomes
  // INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

struct MajorMinor {
  std::optional<std::int64_t> major, minor;
  bool hasDot = false;
};

// Splits at the first dot only: "1.44.2" leaves "44.2" as the minor part, which decimal refuses.
// Without a dot both numbers stay empty.
MajorMinor splitVersion(std::string_view s) {
  MajorMinor v;
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return v;
  v.hasDot = true;
  v.major = decimal(s.substr(0, dot));
  v.minor = decimal(s.substr(dot + 1));
  return v;
}

std::string joined(std::int64_t major, std::int64_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

Result<std::optional<std::string>> parseVersionSetting(std::string_view value) {
  std::string_view trimmed = httpmsg::TrimWhiteSpace(value);
  std::string_view rest = withoutV(trimmed);
  if (rest.empty()) return std::optional<std::string>();

  auto invalid = [&](std::string_view reason) {
    return Failure{msgformat::Format("invalid API version (%s): %s", trimmed, reason)};
  };
  // A second "v" is never part of a version: "vv1.44" is refused, while "vv"
  // alone is reported as having nothing in it.
  std::string_view bare = withoutV(httpmsg::TrimWhiteSpace(rest));
  if (bare.empty()) return invalid("value is empty");
  if (rest.front() == 'v') return invalid(kFormatted);
  MajorMinor v = splitVersion(bare);
  if (!v.hasDot) return invalid(kFormatted);
  if (!v.major) return invalid(msgformat::Format("invalid major version: %s", kFormatted));
  if (!v.minor) return invalid(msgformat::Format("invalid minor version: %s", kFormatted));
  // Rebuilding from the numbers drops signs and leading zeros: "v01.+44" gives "1.44".
  return std::optional<std::string>(joined(*v.major, *v.minor));
}

std::optional<std::string> negotiatedVersion(std::string_view offered, std::string_view current) {
  // A daemon that names no version leaves the current one in place.
  if (offered.empty()) return std::string(current);
  MajorMinor v = splitVersion(offered);
  if (!v.major || !v.minor) return std::nullopt;
  std::string daemon = joined(*v.major, *v.minor);
  if (compareVersions(daemon, kMinimumApiVersion) < 0) return std::nullopt;
  // The lower version wins: with 1.52 current, an offer of 1.47 gives 1.47 and 1.60 gives 1.52.
  return compareVersions(daemon, current) < 0 ? daemon : std::string(current);
}

int compareVersions(std::string_view a, std::string_view b) {
  auto nextPart = [](std::string_view& s) -> std::int64_t {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return decimal(part).value_or(0);
  };
  // The shorter text yields 0 once used up, so "1" equals "1.0", and 1.9 sorts below 1.44.
  while (!a.empty() || !b.empty()) {
    std::int64_t x = nextPart(a), y = nextPart(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace dockerclient::detail
