/*
 * Decides whether a TCP connection goes through a proxy, and with which host, port and
 * credentials. The variables are read through the lookup into ProxyVars, and the choice works on
 * that copy without opening a connection. proxyFor picks the variable for TLS or plain, lets
 * loopback hosts and exempted ones go direct, and only then parses the proxy address, so an
 * unusable setting does not fail a connection that would not use it. Exemption entries are tried
 * in order as wildcard, CIDR block, address or name, and the first match settles it.
 */
#include "dockerclient/detail/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>

#include "dockerclient/detail/uri.hpp"
#include "httpmsg/tokens.hpp"
#include "httpmsg/whitespace.hpp"
#include "msgformat/msgformat.hpp"

namespace dockerclient::detail {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = httpmsg::LowerAscii(c);
  return out;
}

// An empty value counts as unset, so an empty HTTP_PROXY does not hide a filled http_proxy.
std::string firstSet(const EnvLookup& lookup, std::string_view upper, std::string_view lowerName) {
  std::string v = lookup(upper);
  return v.empty() ? lookup(lowerName) : v;
}

// "host:port", "[v6]:port", "host" or a bare IPv6 address, split.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  // Both results are views into the entry and must not outlive it. The port stays empty when none
  // is named: "[::1]:2376" gives "::1" and "2376", "db" gives "db" and nothing.
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  auto colon = entry.rfind(':');
  // Several colons without brackets mean an IPv6 address such as "fe80::1"; cutting at the last
  // one would take its final group for a port.
  if (colon == std::string_view::npos || entry.find(':') != colon) return;  // none, or IPv6
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

bool parseIp(std::string_view s, asio::ip::address& out) {
  boost::system::error_code ec;
  out = asio::ip::make_address(std::string(s), ec);
  return !ec;
}

// The address as 16 bytes, IPv4 mapped into IPv6, so that one comparison
// serves both families.
std::array<unsigned char, 16> bytesOf(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

// A malformed block, a prefix longer than the address or a different address family is no match,
// not an error.
bool inCidr(std::string_view cidr, const asio::ip::address& ip) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  asio::ip::address net;
  if (!parseIp(cidr.substr(0, slash), net)) return false;
  unsigned bits = 0;
  std::string_view b = cidr.substr(slash + 1);
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (ec != std::errc() || end != b.data() + b.size()) return false;
  if (net.is_v4() != ip.is_v4()) return false;
  unsigned max = net.is_v4() ? 32 : 128;
  if (bits > max) return false;
  // An IPv4 address sits in the last 4 of the 16 bytes, behind a 96-bit prefix that is the same
  // for both sides.
  if (net.is_v4()) bits += 96;
  auto x = bytesOf(net), y = bytesOf(ip);
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  asio::ip::address ip;
  return parseIp(host, ip) && ip.is_loopback();
}

}  // namespace

ProxyVars readProxyVars(const EnvLookup& lookup) {
  ProxyVars v;
  v.httpProxy = firstSet(lookup, "HTTP_PROXY", "http_proxy");
  v.httpsProxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  v.noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  return v;
}

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = lower(hostIn);
  asio::ip::address hostIp;
  bool hostIsIp = parseIp(host, hostIp);
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = lower(httpmsg::TrimAsciiSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIsIp && inCidr(entry, hostIp)) return true;
      continue;
    }
    std::string_view eHost, ePort;
    splitHostPort(entry, eHost, ePort);
    // An entry with a port exempts that port only; without one it covers them all.
    if (!ePort.empty() && ePort != port) continue;
    asio::ip::address entryIp;
    // Addresses are compared as values, so different spellings of one IPv6 address still match.
    if (parseIp(eHost, entryIp)) {
      if (hostIsIp && entryIp == hostIp) return true;
      continue;
    }
    // Name suffixes are not tried on an address, which could otherwise match by its text alone.
    if (hostIsIp || eHost.empty()) continue;
    // "*.example.com" and ".example.com" match the subdomains only,
    // "example.com" also the name itself.
    if (eHost.starts_with("*.")) eHost.remove_prefix(1);
    bool exactToo = eHost.front() != '.';
    // The leading dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "badexample.com".
    std::string suffix = exactToo ? "." + std::string(eHost) : std::string(eHost);
    if (host.ends_with(suffix) || (exactToo && host == eHost)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> proxyFor(const ProxyVars& vars, bool tls, std::string_view host,
                                      std::string_view port) {
  const std::string& configured = tls ? vars.httpsProxy : vars.httpProxy;
  const std::optional<Proxy> direct;
  if (configured.empty()) return direct;
  if (isLoopback(lower(host)) || noProxyMatches(vars.noProxy, host, port)) return direct;

  // A proxy named without a known scheme is an HTTP proxy.
  std::string text = configured;
  auto sep = text.find("://");
  std::string scheme = sep == std::string::npos ? std::string() : lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    text = "http://" + text;
    scheme = "http";
  }
  Result<UriReading> parsed = readUri(text);
  if (!parsed) {
    return Failure{
        msgformat::Format("invalid proxy address %q: %s", configured, parsed.failure().text)};
  }
  if (scheme != "http") {
    return Failure{
        msgformat::Format("proxy %q: the scheme %q is not supported", configured, scheme)};
  }
  const auto& u = parsed->url;
  Proxy p;
  // The address object prints without brackets, as Proxy::host requires.
  if (u.host_type() == urls::host_type::ipv6) {
    p.host = u.host_ipv6_address().to_string();
  } else {
    p.host = u.host();
  }
  if (p.host.empty()) {
    return Failure{msgformat::Format("invalid proxy address %q: no host", configured)};
  }
  p.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  if (u.has_userinfo()) {
    std::string credentials = u.user() + ":" + u.password();
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Base64, three bytes to four characters, with '=' for missing bytes: "a:b" gives "YTpi" and
    // "a:" gives "YTo=".
    for (std::size_t i = 0; i < credentials.size(); i += 3) {
      unsigned n = static_cast<unsigned char>(credentials[i]) << 16;
      if (i + 1 < credentials.size()) n |= static_cast<unsigned char>(credentials[i + 1]) << 8;
      if (i + 2 < credentials.size()) n |= static_cast<unsigned char>(credentials[i + 2]);
      b64.push_back(kB64[(n >> 18) & 63]);
      b64.push_back(kB64[(n >> 12) & 63]);
      b64.push_back(i + 1 < credentials.size() ? kB64[(n >> 6) & 63] : '=');
      b64.push_back(i + 2 < credentials.size() ? kB64[n & 63] : '=');
    }
    p.authorization = "Basic " + b64;
  }
  return std::optional<Proxy>(std::move(p));
}

}  // namespace dockerclient::detail
