// White space as Unicode knows it, for texts that people write and read: a
// setting's value, a daemon's message; and as ASCII knows it, for syntax
// other than HTTP's (a NO_PROXY list, what follows a JSON value). HTTP's own
// syntax (field values, list elements) knows only blanks and tabs and is
// trimmed by its own rules (tokens.hpp).
#pragma once

#include <string_view>

namespace httpmsg {

// IsWhiteSpace says whether `c` has Unicode's White_Space property: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsWhiteSpace(char32_t c) noexcept;

// TrimWhiteSpace is `s` without the white space at either end, read as
// UTF-8. A byte that is not part of a well-formed sequence is never white
// space, so a broken sequence at an end stays as it is.
std::string_view TrimWhiteSpace(std::string_view s) noexcept;

// TrimAsciiSpace is `s` without blanks, tabs, line feeds, vertical tabs,
// form feeds and carriage returns at either end.
std::string_view TrimAsciiSpace(std::string_view s) noexcept;

}  // namespace httpmsg
