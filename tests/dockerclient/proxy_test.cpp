#include "dockerclient/detail/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/failuretext.hpp"

namespace dockerclient::detail {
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
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.exempt)
        << "NO_PROXY=" << c.noProxy << " host " << c.host << ":" << c.port;
  }
}

using testsupport::FailureText;

// The proxy that proxyFor chose; nothing when it chose none or failed.
std::optional<Proxy> chosen(const Result<std::optional<Proxy>>& r) {
  return r.ok() ? *r : std::nullopt;
}

ProxyVars vars(std::map<std::string, std::string> env) {
  return readProxyVars([&](std::string_view name) {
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
  std::optional<Proxy> plain = chosen(proxyFor(v, false, "docker.test", "2375"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "plain.proxy");
  EXPECT_EQ(plain->port, "3128");
  EXPECT_EQ(plain->authorization, "");
  std::optional<Proxy> tls = chosen(proxyFor(v, true, "docker.test", "2376"));
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->host, "tls.proxy");
  EXPECT_EQ(tls->port, "80");
  EXPECT_EQ(tls->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss

  EXPECT_FALSE(chosen(proxyFor({"", "tls.proxy:1", ""}, false, "docker.test", "2375")));
  EXPECT_FALSE(chosen(proxyFor({"plain.proxy:1", "", ""}, true, "docker.test", "2376")));
}

TEST(ProxyForTest, NeverForLoopbackOrExemptHosts) {
  ProxyVars v{"proxy.test:3128", "proxy.test:3128", "docker.test"};
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.3.4.5", "::1"}) {
    EXPECT_FALSE(chosen(proxyFor(v, false, host, "2375"))) << host;
    EXPECT_FALSE(chosen(proxyFor(v, true, host, "2376"))) << host;
  }
  EXPECT_FALSE(chosen(proxyFor(v, false, "a.docker.test", "2375")));
  EXPECT_TRUE(chosen(proxyFor(v, false, "docker.example", "2375")));
}

TEST(ProxyForTest, ReadsTheProxyUrl) {
  auto r = proxyFor({"[::1]:3128", "", ""}, false, "docker.test", "2375");
  std::optional<Proxy> c = chosen(r);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->port, "3128");
  r = proxyFor({"HTTP://proxy.test", "", ""}, false, "docker.test", "2375");
  c = chosen(r);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "proxy.test");
  EXPECT_EQ(c->port, "80");
  // What follows the port's digits is no part of the port (Boost.URL 1.83
  // refuses such a URL; the agent reads it as it always has).
  r = proxyFor({"proxy.test:3128x", "", ""}, false, "docker.test", "2375");
  c = chosen(r);
  ASSERT_TRUE(c) << FailureText(r);
  EXPECT_EQ(c->host, "proxy.test");
  EXPECT_EQ(c->port, "3128");
  r = proxyFor({"proxy.test:x", "", ""}, false, "docker.test", "2375");
  c = chosen(r);
  ASSERT_TRUE(c) << FailureText(r);
  EXPECT_EQ(c->port, "80");
  r = proxyFor({"[fe80::1%25eth0]:3128", "", ""}, false, "docker.test", "2375");
  EXPECT_FALSE(chosen(r));
  EXPECT_EQ(FailureText(r), "invalid proxy address \"[fe80::1%25eth0]:3128\": mismatch");
  r = proxyFor({"socks5://proxy.test:1080", "", ""}, false, "docker.test", "2375");
  EXPECT_FALSE(chosen(r));
  EXPECT_NE(FailureText(r), "");
}

}  // namespace
}  // namespace dockerclient::detail
