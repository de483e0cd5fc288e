#pragma once

#include <string>
#include <string_view>

#include "docker/env.h"

namespace corvane::docker {

// The proxy variables of the environment, read once. The upper-case name wins over the
// lower-case one; an empty value counts as unset.
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string noProxy;     // NO_PROXY, no_proxy

  static ProxySettings FromEnvironment(const EnvLookup& getenv);
};

// The proxy URL that a request to `scheme`://`addr` goes through, or "" for a direct
// connection. HTTPS_PROXY serves https, HTTP_PROXY http. No proxy for "localhost", loopback
// addresses and hosts that NO_PROXY names: "*", an address, a CIDR block, a domain (which
// matches its subdomains, ".domain" and "*.domain" only those), each optionally with ":port".
// A proxy given without scheme is taken as "http://"; socks5 proxies resolve names remotely.
std::string ProxyFor(const ProxySettings& settings, std::string_view scheme, std::string_view addr);

}  // namespace corvane::docker
