#include "dockerclient/detail/uri.hpp"

#include <boost/url/parse.hpp>
#include <boost/version.hpp>

#include <string>

namespace dockerclient::detail {
namespace {

[[maybe_unused]] bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Where characters follow an authority's port, or its IP literal, with no "/"
// between; npos when nothing does. Only the authority's outline is read here
// (userinfo up to the first "@" unless a bracket comes first, then "[...]" or
// a name up to one of ":@[]", then ":" and digits), as the earlier versions
// read it; whether the rest is valid is for the parser to say.
[[maybe_unused]] std::size_t bareTailAt(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  auto sep = text.find("://");
  if (sep == npos) return npos;
  std::size_t start = sep + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == npos) end = text.size();
  std::size_t i = start;
  std::string_view authority = text.substr(start, end - start);
  if (auto at = authority.find('@');
      at != npos && authority.substr(0, at).find_first_of("[]") == npos) {
    i = start + at + 1;
  }
  if (i < end && text[i] == '[') {
    auto close = text.find(']', i);
    if (close == npos || close >= end) return npos;
    i = close + 1;
  } else {
    while (i < end && text[i] != ':' && text[i] != '@' && text[i] != '[' && text[i] != ']') ++i;
  }
  if (i < end && text[i] == ':') {
    ++i;
    while (i < end && isDigit(text[i])) ++i;
  }
  return i < end ? i : npos;
}

}  // namespace

Result<UriReading> readUri(std::string_view text) {
  // 1.83 also takes a "#" within the fragment, which RFC 3986 and the earlier
  // versions refuse (as "leftover").
  auto hash = text.find('#');
  bool hashInFragment =
      hash != std::string_view::npos && text.find('#', hash + 1) != std::string_view::npos;
  auto parsed = boost::urls::parse_uri(text);
  if (parsed && hashInFragment) return Failure{"leftover"};
  // 1.83 also takes an IPv6 zone ("[fe80::1%25eth0]"); the earlier versions
  // refuse it (as "mismatch"), and so does the agent.
  if (parsed && parsed->host_type() == boost::urls::host_type::ipv6 &&
      parsed->encoded_host().find('%') != std::string_view::npos) {
    return Failure{"mismatch"};
  }
  if (parsed) {
    // Before 1.83 the tail is the path itself, with no "/" before it.
    std::string_view path = parsed->encoded_path();
    return UriReading{boost::urls::url(*parsed),
                      parsed->has_authority() && !path.empty() && path.front() != '/'};
  }
#if BOOST_VERSION >= 108300
  if (auto at = bareTailAt(text); at != std::string_view::npos && !hashInFragment) {
    std::string withSlash(text);
    withSlash.insert(at, 1, '/');
    if (auto again = boost::urls::parse_uri(withSlash)) {
      return UriReading{boost::urls::url(*again), true};
    }
  }
#endif
  return Failure{parsed.error().message()};
}

}  // namespace dockerclient::detail
