#include "httpmsg/httpmsg.hpp"

#include <array>
#include <utility>

namespace httpmsg {
namespace {

// Checked for every byte of every header name a handler sets: a table.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool equalsCanonical(std::string_view canonical, std::string_view name) {
  if (canonical.size() != name.size()) return false;
  // From the end: names that differ mostly share their start ("Access-Control-Allow-").
  for (std::size_t i = name.size(); i-- > 0;) {
    unsigned char a = static_cast<unsigned char>(canonical[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
  }
  return true;
}

// Token bytes as they stand at the start of a name or after a hyphen (upper
// case) and elsewhere (lower case); 0 for a byte outside the token characters.
constexpr auto kCanonical = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    t[0][c] = static_cast<char>(letter ? c | 0x20 : c);
    t[1][c] = static_cast<char>(letter ? c & ~0x20 : c);
  }
  return t;
}();

// `out` becomes the canonical form of `name` (upper case at the start and
// after each hyphen, lower case elsewhere); a name that holds a byte outside
// the token characters is kept as it is. Says whether `name` is a token (the
// empty text is none).
bool assignCanonical(std::string& out, std::string_view name) {
  out.resize(name.size());  // the kept capacity of a reused field: no allocation
  char* to = out.data();
  bool upper = true;
  for (char ch : name) {
    char c = kCanonical[upper][static_cast<unsigned char>(ch)];
    if (c == 0) {
      out.assign(name);
      return false;
    }
    *to++ = c;
    upper = c == '-';
  }
  return !name.empty();
}

}  // namespace

bool IsTokenChar(unsigned char c) noexcept {
  return kTokenChars[c];
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  assignCanonical(out, name);
  return out;
}

Headers::Field& Headers::append() {
  if (used_ == fields_.size()) {
    fields_.emplace_back();
    ++revision_;
  }
  return fields_[used_++];
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Assigning into a kept field reuses its storage: no allocation once warm.
  Field& f = append();
  // A reused field that holds these very bytes holds their canonical form,
  // and its verdict, already: the common case of a handler that sets the same
  // fields on every answer.
  if (f.name != name) {
    f.token = assignCanonical(f.name, name);
    ++revision_;
  }
  if (f.value != value) {
    f.value.assign(value);
    ++revision_;
  }
}

void Headers::Del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (!equalsCanonical(fields_[i].name, name)) {
      if (kept != i) std::swap(fields_[kept], fields_[i]);
      ++kept;
    }
  }
  if (kept != used_) ++revision_;
  used_ = kept;
}

const std::string* Headers::Get(std::string_view name) const {
  for (std::size_t i = 0; i < used_; ++i) {
    if (equalsCanonical(fields_[i].name, name)) return &fields_[i].value;
  }
  return nullptr;
}

// The phrases of RFC 9110 and the registry; empty for an unknown code.
std::string_view ReasonPhrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace httpmsg
