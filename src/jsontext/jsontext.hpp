// JSON text that is safe to embed in HTML.
#pragma once

#include <string>
#include <string_view>

namespace jsontext {

// AppendString appends `s` to `out` as a JSON string, quotes included. Besides what JSON
// requires, '<', '>', '&', U+2028 and U+2029 are escaped, so that the text can
// sit inside a <script> element; each byte that does not begin a valid UTF-8
// sequence becomes \ufffd. The result is always valid UTF-8 and valid JSON.
void AppendString(std::string& out, std::string_view s);

}  // namespace jsontext
