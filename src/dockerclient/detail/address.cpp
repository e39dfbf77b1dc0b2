/*
 * Turns a DOCKER_HOST value into a DaemonAddress and joins the request paths that go under it.
 * Parsing splits at "://" and goes by scheme: a Unix path is taken as it stands, a tcp address is
 * read as a URI that may carry a base path, npipe is refused, and any other scheme is read as a
 * bare authority. Both network forms share one reader for host and port. When that reader fails,
 * tcp gives a failure at once, while the other schemes give an address with `unusable` set.
 */
#include "dockerclient/detail/address.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <vector>

#include "dockerclient/detail/uri.hpp"
#include "msgformat/msgformat.hpp"

namespace dockerclient::detail {
namespace {

namespace urls = boost::urls;

// Fills host, port and authority from a parsed authority; false when the
// authority cannot name a TCP peer.
template <class View>
bool readAuthority(const View& v, DaemonAddress& a) {
  switch (v.host_type()) {
    case urls::host_type::ipv6:
      a.host = v.host_ipv6_address().to_string();
      break;
    case urls::host_type::ipv4:
      a.host = v.host_ipv4_address().to_string();
      break;
    case urls::host_type::name:
      a.host = v.host_name();
      break;
    default:
      return false;
  }
  // ":2375" parses as an empty name with a port, so emptiness is tested apart from the kind of
  // host.
  if (a.host.empty()) return false;
  if (v.has_port() && !v.port().empty()) {
    // The URL grammar bounds neither the length nor the value of a port, so overflow and 65536 are
    // caught here. Writing the number back drops leading zeros: "02375" becomes "2375", while
    // `authority` keeps what was written.
    unsigned port = 0;
    std::string_view p = v.port();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) return false;
    a.port = std::to_string(port);
  }
  a.authority = std::string(v.encoded_host_and_port());
  return true;
}

}  // namespace

DaemonAddress defaultDaemonAddress() {
  DaemonAddress a;
  a.kind = DaemonAddress::Kind::kUnix;
  a.text = std::string(kDefaultDaemonAddress);
  a.socketPath = "/var/run/docker.sock";
  return a;
}

Result<DaemonAddress> parseDaemonAddress(std::string_view value) {
  DaemonAddress a;
  a.text = std::string(value);
  auto sep = value.find("://");
  if (sep == std::string_view::npos || sep + 3 == value.size()) {
    return Failure{msgformat::Format("unable to parse docker host `%s`", value)};
  }
  std::string_view scheme = value.substr(0, sep);
  std::string_view rest = value.substr(sep + 3);

  if (scheme == "unix") {
    if (rest.size() > kMaxSocketPath) {
      return Failure{msgformat::Format("unix socket path %q is too long", rest)};
    }
    a.kind = DaemonAddress::Kind::kUnix;
    a.socketPath = std::string(rest);
    return a;
  }
  if (scheme == "npipe") return Failure{"protocol not available"};
  a.kind = DaemonAddress::Kind::kTcp;
  if (scheme == "tcp") {
    std::string url = "tcp://" + std::string(rest);
    Result<UriReading> parsed = readUri(url);
    if (!parsed) {
      return Failure{msgformat::Format("parse %q: invalid URL (%s)", url, parsed.failure().text)};
    }
    // An authority is followed by "/" or nothing; "tcp://host:x" is a bad port, not a path "x".
    if (!readAuthority(parsed->url, a) || parsed->bareTail) {
      return Failure{msgformat::Format("parse %q: invalid host or port", url)};
    }
    a.basePath = std::string(parsed->url.encoded_path());
    return a;
  }
  // Any other scheme names a host and port as they are.
  a.authority = std::string(rest);
  // The whole text must be an authority, so "host:2375/x" fails. The failure is stored, not
  // returned: the client can still be created, and `authority` keeps the text set above.
  auto parsed = urls::parse_authority(rest);
  if (!parsed || parsed->has_userinfo() || !readAuthority(*parsed, a)) {
    a.unusable = Failure{msgformat::Format("the daemon address %q names no host and port", value)};
  }
  return a;
}

// Both arguments feed one stack of segments, so a ".." in `path` can remove segments of `base`:
// "/a/b" with "../c" gives "/a/c". A ".." with nothing left to remove is dropped.
std::string joinPath(std::string_view base, std::string_view path) {
  std::vector<std::string_view> segments;
  auto add = [&](std::string_view s) {
    while (!s.empty()) {
      auto slash = s.find('/');
      std::string_view seg = s.substr(0, slash);
      s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.push_back(seg);
    }
  };
  add(base);
  add(path);
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace dockerclient::detail
