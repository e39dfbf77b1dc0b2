/*
 * Pins down how a daemon address is split into its parts and how a base path is joined with a
 * request path. parseDaemonAddress gives either a DaemonAddress or a failure whose exact text is
 * part of what is tested. Some addresses are refused at once, while others parse but are marked
 * unusable, which leaves the failure to the time of connecting. Nothing here opens a connection,
 * so the host names need not exist.
 */
#include "dockerclient/detail/address.hpp"

#include <gtest/gtest.h>

#include "support/failuretext.hpp"

namespace dockerclient::detail {
namespace {

using testsupport::FailureText;

// The two parts are cleaned as one path: repeated slashes shrink to one, "." vanishes and ".."
// removes the part before it, so "/a/./b/../c" becomes "/a/c". A ".." at the root has no effect,
// one in the request path can remove part of the base, and an empty result becomes "/".
TEST(JoinPathTest, CleansTheJoinedPath) {
  struct {
    const char *base, *path, *expected;
  } cases[] = {
      {"", "/_ping", "/_ping"},
      {"/", "/_ping", "/_ping"},
      {"/base", "/v1.52/containers/json", "/base/v1.52/containers/json"},
      {"/base/", "/_ping", "/base/_ping"},
      {"//a//b/", "//_ping", "/a/b/_ping"},
      {"/a/./b/../c", "/_ping", "/a/c/_ping"},
      {"/../..", "/_ping", "/_ping"},
      {"/a", "/../_ping", "/_ping"},
      {"", "", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.base, c.path), c.expected) << c.base << " + " << c.path;
  }
}

TEST(DaemonAddressTest, ReadsTcpAddressesAsUrls) {
  // The brackets of an IPv6 address are dropped from host but kept in authority, where they
  // separate the address from the port.
  auto r = parseDaemonAddress("tcp://[::1]:2376/some/base");
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(r->kind, DaemonAddress::Kind::kTcp);
  EXPECT_EQ(r->host, "::1");
  EXPECT_EQ(r->port, "2376");
  EXPECT_EQ(r->authority, "[::1]:2376");
  EXPECT_EQ(r->basePath, "/some/base");

  r = parseDaemonAddress("tcp://docker.test");
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(r->host, "docker.test");
  EXPECT_EQ(r->port, "");  // the default of the transport
  EXPECT_EQ(r->authority, "docker.test");
  EXPECT_EQ(r->basePath, "");
}

// Boost.URL 1.83 parses some of these differently from 1.81; the agent reads
// them the same way with both.
TEST(DaemonAddressTest, ReadsTcpUrlsAlikeWithEveryBoostUrl) {
  // A bad port or stray text after the host gives the same message in each case, even when user
  // information, a path or a query is present too.
  for (const char* bad : {"tcp://docker.test:23a5/base", "tcp://docker.test:x?q", "tcp://[::1]x",
                          "tcp://user@docker.test:2375x", "tcp://docker.test:1:2"}) {
    EXPECT_EQ(FailureText(parseDaemonAddress(bad)),
              std::string("parse \"") + bad + "\": invalid host or port");
  }
  EXPECT_EQ(FailureText(parseDaemonAddress("tcp://[fe80::1%25eth0]:2375")),
            "parse \"tcp://[fe80::1%25eth0]:2375\": invalid URL (mismatch)");
  // A fragment cannot contain a second "#", so the text from there on is left over.
  EXPECT_EQ(FailureText(parseDaemonAddress("tcp://docker.test:2375#a#b")),
            "parse \"tcp://docker.test:2375#a#b\": invalid URL (leftover)");
  // User information, query and fragment are accepted, but none of them shows up in host, port or
  // basePath.
  auto r = parseDaemonAddress("tcp://user@docker.test:2375/base?q#f");
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(r->host, "docker.test");
  EXPECT_EQ(r->port, "2375");
  EXPECT_EQ(r->basePath, "/base");
}

TEST(DaemonAddressTest, TakesOtherSchemesAsHostAndPortWithoutBasePath) {
  auto r = parseDaemonAddress("http://docker.test:2375");
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(r->kind, DaemonAddress::Kind::kTcp);
  EXPECT_EQ(r->host, "docker.test");
  EXPECT_EQ(r->port, "2375");
  EXPECT_EQ(r->basePath, "");
  EXPECT_FALSE(r->unusable);

  // Not a host and port: only connecting fails, creation does not.
  r = parseDaemonAddress("ssh://user@docker.test/path");
  ASSERT_EQ(FailureText(r), "");
  // The user and path keep the rest from being a plain host and port, yet parsing still succeeds.
  EXPECT_TRUE(r->unusable);
}

TEST(DaemonAddressTest, ComparesSchemesExactly) {
  // "TCP" is not "tcp": its rest is a host and port, and its path is no base path.
  auto r = parseDaemonAddress("TCP://docker.test:2375/base");
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(r->basePath, "");
  EXPECT_TRUE(r->unusable);
  // The upper-case spelling passes as just another scheme, while the exact "npipe" is refused at
  // once.
  EXPECT_EQ(FailureText(parseDaemonAddress("NPIPE:////./pipe/docker")), "");
  EXPECT_EQ(FailureText(parseDaemonAddress("npipe:////./pipe/docker")), "protocol not available");
}

TEST(DaemonAddressTest, AcceptsSocketPathsUpTo108Bytes) {
  // The slash and 107 letters make 108 bytes, the size of sun_path on Linux. One more byte must be
  // refused.
  std::string path = "/" + std::string(107, 's');
  auto r = parseDaemonAddress("unix://" + path);
  ASSERT_EQ(FailureText(r), "");
  EXPECT_EQ(r->socketPath, path);
  EXPECT_EQ(FailureText(parseDaemonAddress("unix://" + path + "x")),
            "unix socket path \"" + path + "x\" is too long");
}

}  // namespace
}  // namespace dockerclient::detail
