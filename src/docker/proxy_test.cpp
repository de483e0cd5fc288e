/*
 * Checks which proxy settings come out of an environment and which proxy a request then gets. The
 * first test passes a made-up environment to FromEnvironment. The other two fill ProxySettings by
 * hand, so a failure there points at ProxyFor and not at the reading. In both, an empty result
 * means a direct connection.
 */
#include "docker/proxy.h"

#include <gtest/gtest.h>

#include "docker/fake_daemon_test.h"

namespace corvane::docker {
namespace {

using testing::Env;

TEST(ProxySettingsTest, UpperCaseWinsAndEmptyCountsAsUnset) {
  // HTTP_PROXY is set in both cases, HTTPS_PROXY is set but empty, and NO_PROXY is missing, so the
  // last two must fall back to their lower-case names.
  auto s = ProxySettings::FromEnvironment(Env({{"HTTP_PROXY", "http://upper:1"},
                                               {"http_proxy", "http://lower:1"},
                                               {"HTTPS_PROXY", ""},
                                               {"https_proxy", "http://lower:2"},
                                               {"no_proxy", "example.com"}}));
  EXPECT_EQ(s.httpProxy, "http://upper:1");
  EXPECT_EQ(s.httpsProxy, "http://lower:2");
  EXPECT_EQ(s.noProxy, "example.com");
}

TEST(ProxyForTest, Decisions) {
  // An empty `want` stands for a direct connection. An address without a port takes the scheme's:
  // "docker.example" over http counts as port 80, so the entry "docker.example:80" matches it.
  struct Row {
    const char* what;
    const char* noProxy;
    const char* scheme;
    const char* addr;
    const char* want;
  } rows[] = {
      {"http proxy for http", "", "http", "docker.example:2375", "http://hp:3128"},
      {"https proxy for https", "", "https", "docker.example:2376", "http://hsp:3128"},
      {"localhost direct", "", "http", "localhost:2375", ""},
      {"loopback direct", "", "http", "127.0.0.2:2375", ""},
      {"v6 loopback direct", "", "http", "[::1]:2375", ""},
      {"star", "*", "http", "docker.example:2375", ""},
      {"domain and subdomain", "example", "http", "docker.example:2375", ""},
      {"exact domain", "docker.example", "http", "docker.example:2375", ""},
      {"dot form skips the bare domain", ".docker.example", "http", "docker.example:2375",
       "http://hp:3128"},
      {"dot form matches subdomains", ".example", "http", "a.docker.example:2375", ""},
      {"star dot form", "*.example", "http", "a.example:2375", ""},
      {"other domain", "other.example", "http", "docker.example:2375", "http://hp:3128"},
      {"no partial label", "ker.example", "http", "docker.example:2375", "http://hp:3128"},
      {"case ignored", "DOCKER.Example", "http", "Docker.example:2375", ""},
      {"port must match", "docker.example:2376", "http", "docker.example:2375", "http://hp:3128"},
      {"port matches", "docker.example:2375", "http", "docker.example:2375", ""},
      {"default port", "docker.example:80", "http", "docker.example", ""},
      {"address", "10.0.0.5", "http", "10.0.0.5:2375", ""},
      {"cidr", "10.0.0.0/8, other", "http", "10.1.2.3:2375", ""},
      {"cidr miss", "10.0.0.0/8", "http", "11.1.2.3:2375", "http://hp:3128"},
      {"address with port", "10.0.0.5:2376", "http", "10.0.0.5:2375", "http://hp:3128"},
  };
  ProxySettings s;
  s.httpProxy = "hp:3128";
  s.httpsProxy = "http://hsp:3128";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    s.noProxy = r.noProxy;
    EXPECT_EQ(ProxyFor(s, r.scheme, r.addr), r.want);
  }
}

TEST(ProxyForTest, ProxySchemes) {
  ProxySettings s;
  // The scheme comes out in lower case, and socks5 turns into socks5h, the form that leaves name
  // resolution to the proxy.
  for (auto [given, want] :
       {std::pair{"HTTPS://p:1", "https://p:1"}, std::pair{"socks5://p:1080", "socks5h://p:1080"},
        std::pair{"p:3128", "http://p:3128"}}) {
    s.httpProxy = given;
    EXPECT_EQ(ProxyFor(s, "http", "docker.example:2375"), want);
  }
  s.httpProxy = "";
  EXPECT_EQ(ProxyFor(s, "http", "docker.example:2375"), "");
}

}  // namespace
}  // namespace corvane::docker
