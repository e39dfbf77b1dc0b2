// Content-Type of a response body that its handler left unlabelled.
#pragma once

#include <cstddef>
#include <string_view>

namespace sniff {

// kSniffLength is the most bytes of a body that decide its type; later bytes
// are never read.
inline constexpr std::size_t kSniffLength = 512;

// DetectContentType identifies the type of `data` from its first
// kSniffLength bytes the way a browser does for a resource of unknown type,
// HTML, XML and PDF included.
// Text types carry a charset parameter ("text/plain; charset=utf-8"); every
// other result is a bare MIME type. The result is a static text.
std::string_view DetectContentType(std::string_view data) noexcept;

}  // namespace sniff
