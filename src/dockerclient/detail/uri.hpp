// URLs of daemon and proxy addresses, read the same way whichever Boost.URL
// the agent is built with.
#pragma once

#include <boost/url/url.hpp>

#include <string_view>

#include "dockerclient/dockerclient.hpp"

namespace dockerclient::detail {

// UriReading is a URL as readUri reads it.
struct UriReading {
  boost::urls::url url;
  // Set when characters follow the authority's port (or an IP literal)
  // without a "/" between, as in "tcp://host:x" or "http://proxy:3128x": they
  // are no part of the port, and url's path is then of no use.
  bool bareTail = false;
};

// readUri reads `text` as a URL. Boost.URL up to 1.82 reads
// "scheme://host:23a5/b" as the port "23" and the path "a5/b"; 1.83 refuses the
// whole text as "leftover". The agent has always read such addresses the first
// way (a daemon address then fails as a bad host or port, a proxy address uses
// the digits), and keeps doing so with either version. The failure is
// Boost.URL's reason for a text that is no URL.
Result<UriReading> readUri(std::string_view text);

}  // namespace dockerclient::detail
