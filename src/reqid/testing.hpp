// For tests: another source of random bytes in place of the kernel's.
#pragma once

#include <string>

#include "reqid/reqid.hpp"

namespace reqid {

// SetSource makes request identification draw from `source`; nullptr
// restores systemRandom(). Not thread-safe while requests are served.
void SetSource(RandomSource* source) noexcept;

// ToString is the text form that AppendText appends.
inline std::string ToString(const RequestId& id) {
  std::string s;
  AppendText(s, id);
  return s;
}

}  // namespace reqid
