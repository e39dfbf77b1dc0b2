// Path cleaning gives a clean path and is idempotent; the Location escaping
// leaves only path characters and %XX escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "routercore/routercore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string clean = routercore::cleanPath(in);
  if (!routercore::isCleanPath(clean)) std::abort();
  if (routercore::cleanPath(clean) != clean) std::abort();
  // Cleaning must leave a path unchanged exactly when isCleanPath accepts it, so the two functions
  // cannot drift apart.
  if (routercore::isCleanPath(in) != (clean == in)) std::abort();
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos)
    std::abort();
  std::string escaped;
  routercore::appendEscapedPath(escaped, clean);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c == '%') {
      // Both digits must exist: "%2F" at position 0 needs a size of at least 3.
      if (i + 2 >= escaped.size()) std::abort();
      for (char h : escaped.substr(i + 1, 2)) {
        if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) std::abort();
      }
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
      continue;
    }
    // A raw "?" or "#" is not in the set and aborts, since either would end the path part of a
    // Location URL.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("@-._~$&+,/:;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) std::abort();
  }
  return 0;
}
