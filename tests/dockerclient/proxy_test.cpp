#include "dockerclient/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dockerclient {
namespace {

TEST(NoProxyTest, MatchesNamesSuffixesAddressesRangesAndPorts) {
  struct {
    const char* noProxy;
    const char* host;
    const char* port;
    bool exempt;
  } cases[] = {
      {"", "docker.test", "2375", false},
      {"*", "docker.test", "2375", true},
      {"docker.test", "docker.test", "2375", true},
      {"docker.test", "a.docker.test", "2375", true},
      {"docker.test", "xdocker.test", "2375", false},
      {".docker.test", "docker.test", "2375", false},
      {".docker.test", "a.b.docker.test", "2375", true},
      {"*.docker.test", "a.docker.test", "2375", true},
      {"*.docker.test", "docker.test", "2375", false},
      {"other.test, DOCKER.test ", "Docker.Test", "2375", true},
      {"docker.test:2376", "docker.test", "2375", false},
      {"docker.test:2376", "docker.test", "2376", true},
      {"10.1.2.3", "10.1.2.3", "2375", true},
      {"10.1.2.3", "10.1.2.4", "2375", false},
      {"10.1.2.3:2376", "10.1.2.3", "2375", false},
      {"10.0.0.0/8", "10.200.0.1", "2375", true},
      {"10.0.0.0/8", "11.0.0.1", "2375", false},
      {"10.0.0.0/8", "docker.test", "2375", false},
      {"fd00::/8", "fd12::1", "2375", true},
      {"fd00::/8", "10.0.0.1", "2375", false},
      {"[fd00::1]:2376", "fd00::1", "2376", true},
      {"fd00::1", "fd00::1", "2376", true},
      {"10.1.2.3", "docker.test", "2375", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.exempt)
        << "NO_PROXY=" << c.noProxy << " host " << c.host << ":" << c.port;
  }
}

ProxyVars vars(std::map<std::string, std::string> env) {
  return ReadProxyVars([&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(ProxyVarsTest, UpperCaseBeforeLowerCase) {
  ProxyVars v = vars({{"HTTP_PROXY", "up:1"},
                      {"http_proxy", "low:1"},
                      {"https_proxy", "low:2"},
                      {"no_proxy", "x"}});
  EXPECT_EQ(v.httpProxy, "up:1");
  EXPECT_EQ(v.httpsProxy, "low:2");
  EXPECT_EQ(v.noProxy, "x");
  // An empty upper-case variable counts as unset.
  v = vars({{"HTTPS_PROXY", ""}, {"https_proxy", "low:2"}});
  EXPECT_EQ(v.httpsProxy, "low:2");
}

TEST(ProxyForTest, PlainUsesHttpProxyAndTlsUsesHttpsProxy) {
  ProxyVars v{"plain.proxy:3128", "http://user:p%40ss@tls.proxy", ""};
  ProxyChoice plain = ProxyFor(v, false, "docker.test", "2375");
  ASSERT_TRUE(plain.use);
  EXPECT_EQ(plain.host, "plain.proxy");
  EXPECT_EQ(plain.port, "3128");
  EXPECT_EQ(plain.authorization, "");
  ProxyChoice tls = ProxyFor(v, true, "docker.test", "2376");
  ASSERT_TRUE(tls.use);
  EXPECT_EQ(tls.host, "tls.proxy");
  EXPECT_EQ(tls.port, "80");
  EXPECT_EQ(tls.authorization, "Basic dXNlcjpwQHNz");  // user:p@ss

  EXPECT_FALSE(ProxyFor({"", "tls.proxy:1", ""}, false, "docker.test", "2375").use);
  EXPECT_FALSE(ProxyFor({"plain.proxy:1", "", ""}, true, "docker.test", "2376").use);
}

TEST(ProxyForTest, NeverForLoopbackOrExemptHosts) {
  ProxyVars v{"proxy.test:3128", "proxy.test:3128", "docker.test"};
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.3.4.5", "::1"}) {
    EXPECT_FALSE(ProxyFor(v, false, host, "2375").use) << host;
    EXPECT_FALSE(ProxyFor(v, true, host, "2376").use) << host;
  }
  EXPECT_FALSE(ProxyFor(v, false, "a.docker.test", "2375").use);
  EXPECT_TRUE(ProxyFor(v, false, "docker.example", "2375").use);
}

TEST(ProxyForTest, ReadsTheProxyUrl) {
  ProxyChoice c = ProxyFor({"[::1]:3128", "", ""}, false, "docker.test", "2375");
  ASSERT_TRUE(c.use);
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.port, "3128");
  c = ProxyFor({"HTTP://proxy.test", "", ""}, false, "docker.test", "2375");
  ASSERT_TRUE(c.use);
  EXPECT_EQ(c.host, "proxy.test");
  EXPECT_EQ(c.port, "80");
  // What follows the port's digits is no part of the port (Boost.URL 1.83
  // refuses such a URL; the agent reads it as it always has).
  c = ProxyFor({"proxy.test:3128x", "", ""}, false, "docker.test", "2375");
  ASSERT_TRUE(c.use) << c.failure;
  EXPECT_EQ(c.host, "proxy.test");
  EXPECT_EQ(c.port, "3128");
  c = ProxyFor({"proxy.test:x", "", ""}, false, "docker.test", "2375");
  ASSERT_TRUE(c.use) << c.failure;
  EXPECT_EQ(c.port, "80");
  c = ProxyFor({"[fe80::1%25eth0]:3128", "", ""}, false, "docker.test", "2375");
  EXPECT_FALSE(c.use);
  EXPECT_EQ(c.failure, "invalid proxy address \"[fe80::1%25eth0]:3128\": mismatch");
  c = ProxyFor({"socks5://proxy.test:1080", "", ""}, false, "docker.test", "2375");
  EXPECT_FALSE(c.use);
  EXPECT_NE(c.failure, "");
}

}  // namespace
}  // namespace dockerclient
