// Test-only: a JSON string appended to a std::string, for the tests and fuzz
// targets that check WriteString's text. The program frames its strings
// into reserved buffers with WriteString itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "jsontext/jsontext.hpp"

namespace jsontext {

// AppendString appends what WriteString writes for `s` to `out`.
inline void AppendString(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.resize(start + MaxStringBytes(s.size()));
  char* end = WriteString(out.data() + start, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace jsontext
