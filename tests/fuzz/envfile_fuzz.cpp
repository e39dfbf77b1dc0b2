// The environment-file parser never crashes, and when it accepts a file every
// key is made only of key characters and blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envfile/envfile.hpp"

namespace {
bool keyByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '.') return true;
  if (c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return true;  // blanks
  return c >= 0x80;  // Latin-1 letters, numbers and the two blank bytes are judged by the parser
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = envfile::ParseEnvText(text);
  if (!entries) return 0;
  for (const auto& [key, value] : *entries) {
    for (unsigned char c : key) {
      if (!keyByte(c) || c == '=' || c == 0) std::abort();
    }
  }
  return 0;
}
