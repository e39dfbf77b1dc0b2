// Request identifiers: version 4 UUIDs drawn from the kernel's random generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace reqid {

// RequestId is a version 4 UUID.
struct RequestId {
  std::array<std::uint8_t, 16> bytes;
  friend bool operator==(const RequestId&, const RequestId&) = default;
};

// AppendText appends the 36-character text form: 8-4-4-4-12 lower-case
// hexadecimal digits.
void AppendText(std::string& out, const RequestId& id);

// RandomSource is where the 16 random bytes come from. Fill either fills all
// of them or fails.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual bool Fill(std::array<std::uint8_t, 16>& out) noexcept = 0;
};

// systemRandom is the kernel's generator, one 16-byte read: through the vDSO
// where the kernel exports getrandom there (no system call), else getrandom(2).
RandomSource& systemRandom() noexcept;

// Draw makes a new identifier with the version and variant bits set, or
// nothing when the source fails.
std::optional<RequestId> Draw(RandomSource& source) noexcept;

// CurrentSource is the source that request identification draws from:
// systemRandom() unless a test put another one in place (reqid/testing.hpp).
RandomSource& CurrentSource() noexcept;

}  // namespace reqid
