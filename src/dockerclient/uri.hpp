// URLs of daemon and proxy addresses, read the same way whichever Boost.URL
// the agent is built with.
#pragma once

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace dockerclient {

struct UriReading {
  std::optional<boost::urls::url> url;  // empty when the text is no URL
  std::string failure;                  // Boost.URL's reason when it is none
  // Set when characters follow the authority's port (or an IP literal)
  // without a "/" between, as in "tcp://host:x" or "http://proxy:3128x": they
  // are no part of the port, and url's path is then of no use.
  bool bareTail = false;
};

// Boost.URL up to 1.82 reads "scheme://host:23a5/b" as the port "23" and the
// path "a5/b"; 1.83 refuses the whole text as "leftover". The agent has always
// read such addresses the first way (a daemon address then fails as a bad
// host or port, a proxy address uses the digits), and keeps doing so with
// either version.
UriReading ReadUri(std::string_view text);

}  // namespace dockerclient
