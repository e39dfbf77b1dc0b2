#include "dockerclient/address.hpp"

#include <gtest/gtest.h>

namespace dockerclient {
namespace {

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
    EXPECT_EQ(JoinPath(c.base, c.path), c.expected) << c.base << " + " << c.path;
  }
}

TEST(DaemonAddressTest, ReadsTcpAddressesAsUrls) {
  auto r = ParseDaemonAddress("tcp://[::1]:2376/some/base");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.address.kind, DaemonAddress::Kind::Tcp);
  EXPECT_EQ(r.address.host, "::1");
  EXPECT_EQ(r.address.port, "2376");
  EXPECT_EQ(r.address.authority, "[::1]:2376");
  EXPECT_EQ(r.address.basePath, "/some/base");

  r = ParseDaemonAddress("tcp://docker.test");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.address.host, "docker.test");
  EXPECT_EQ(r.address.port, "");  // the default of the transport
  EXPECT_EQ(r.address.authority, "docker.test");
  EXPECT_EQ(r.address.basePath, "");
}

// Boost.URL 1.83 parses some of these differently from 1.81; the agent reads
// them the same way with both.
TEST(DaemonAddressTest, ReadsTcpUrlsAlikeWithEveryBoostUrl) {
  for (const char* bad : {"tcp://docker.test:23a5/base", "tcp://docker.test:x?q", "tcp://[::1]x",
                          "tcp://user@docker.test:2375x", "tcp://docker.test:1:2"}) {
    EXPECT_EQ(ParseDaemonAddress(bad).failure,
              std::string("parse \"") + bad + "\": invalid host or port");
  }
  EXPECT_EQ(ParseDaemonAddress("tcp://[fe80::1%25eth0]:2375").failure,
            "parse \"tcp://[fe80::1%25eth0]:2375\": invalid URL (mismatch)");
  EXPECT_EQ(ParseDaemonAddress("tcp://docker.test:2375#a#b").failure,
            "parse \"tcp://docker.test:2375#a#b\": invalid URL (leftover)");
  auto r = ParseDaemonAddress("tcp://user@docker.test:2375/base?q#f");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.address.host, "docker.test");
  EXPECT_EQ(r.address.port, "2375");
  EXPECT_EQ(r.address.basePath, "/base");
}

TEST(DaemonAddressTest, TakesOtherSchemesAsHostAndPortWithoutBasePath) {
  auto r = ParseDaemonAddress("http://docker.test:2375");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.address.kind, DaemonAddress::Kind::Tcp);
  EXPECT_EQ(r.address.host, "docker.test");
  EXPECT_EQ(r.address.port, "2375");
  EXPECT_EQ(r.address.basePath, "");
  EXPECT_EQ(r.address.unusable, "");

  // Not a host and port: only connecting fails, creation does not.
  r = ParseDaemonAddress("ssh://user@docker.test/path");
  ASSERT_EQ(r.failure, "");
  EXPECT_NE(r.address.unusable, "");
}

TEST(DaemonAddressTest, ComparesSchemesExactly) {
  // "TCP" is not "tcp": its rest is a host and port, and its path is no base path.
  auto r = ParseDaemonAddress("TCP://docker.test:2375/base");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.address.basePath, "");
  EXPECT_NE(r.address.unusable, "");
  EXPECT_EQ(ParseDaemonAddress("NPIPE:////./pipe/docker").failure, "");
  EXPECT_EQ(ParseDaemonAddress("npipe:////./pipe/docker").failure, "protocol not available");
}

TEST(DaemonAddressTest, AcceptsSocketPathsUpTo108Bytes) {
  std::string path = "/" + std::string(107, 's');
  auto r = ParseDaemonAddress("unix://" + path);
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.address.socketPath, path);
  EXPECT_EQ(ParseDaemonAddress("unix://" + path + "x").failure,
            "unix socket path \"" + path + "x\" is too long");
}

}  // namespace
}  // namespace dockerclient
