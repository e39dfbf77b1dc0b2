// What tests compare of a Result: its failure's text.
#pragma once

#include <string>

#include "result/result.hpp"

namespace testsupport {

// FailureText is the text of the failure that `r` holds, or "" when it holds
// a value, so that a test can expect success and a failure's exact words alike.
template <class T, class E>
std::string FailureText(const result::Result<T, E>& r) {
  return r.ok() ? std::string() : r.failure().text;
}

}  // namespace testsupport
