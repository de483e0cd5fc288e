/*
 * Decides which proxy, if one at all, a request to the daemon goes through. FromEnvironment reads
 * the settings once; ProxyFor then picks the proxy by scheme, splits the address into host and
 * port, and lets useProxy compare them with the parsed NO_PROXY list. An empty result means a
 * direct connection. Addresses pass through parseIP on both sides of a comparison, so that the two
 * ways of writing an IPv4 address meet in one form.
 */
#include "docker/proxy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "config/address.h"
#include "docker/text.h"

namespace corvane::docker {
namespace {

// An upper-case variable that is set but empty counts as unset, and the lower-case one is read.
std::string firstSet(const EnvLookup& getenv, const std::string& upper, const std::string& lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

// Only ASCII letters change, whatever the locale; other bytes stay as they are.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for an empty text too, so in ProxyFor "db:" splits into "db" and no port, and the scheme's
// port is used.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host:port" or "[v6]:port" into its parts; false when there is no port or too many colons.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // "[::1]:80" gives "::1" and "80". Without brackets the last colon splits, and a colon left in
  // the host means refusal: "::1" would give ":" and "1". The outputs may be written even when the
  // result is false, so callers must set them again.
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return false;
    }
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return host.find(':') == std::string::npos;
}

// An IPv4-mapped IPv6 address compares as the IPv4 address it holds.
config::IPAddress unmapped(config::IPAddress a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.v6 && std::equal(kPrefix, kPrefix + 12, a.bytes.begin())) {
    config::IPAddress v4;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
    return v4;
  }
  return a;
}

bool isLoopback(const config::IPAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::optional<config::IPAddress> parseIP(std::string_view s) {
  auto ip = config::ParseIPAddress(s);
  if (!ip) return std::nullopt;
  return unmapped(*ip);
}

// One NO_PROXY entry.
struct Exception {
  // Tells which of the fields below count. The default matches every host, and a network entry has
  // no port.
  enum Kind { kAll, kNetwork, kAddress, kDomain } kind = kAll;
  config::IPNetwork network;
  config::IPAddress address;
  std::string domain;      // with a leading "."
  bool matchBare = false;  // the domain itself matches too, not only its subdomains
  std::string port;        // "" matches every port
};

// Splits the list at commas and tries each entry as a network, then as an address, then as a
// domain, which takes whatever is left. Empty entries are skipped.
std::vector<Exception> parseNoProxy(std::string_view list) {
  std::vector<Exception> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = toLower(TrimSpace(list.substr(pos, end - pos)));
    pos = end + 1;
    if (entry.empty()) continue;
    // One "*" settles the matter, so the entries before and after it are dropped.
    if (entry == "*") return {Exception{}};
    if (auto net = config::ParseIPNetwork(entry); net.ok()) {
      Exception e;
      e.kind = Exception::kNetwork;
      e.network = net.value();
      e.network.base = unmapped(e.network.base);
      if (net.value().base.v6 && !e.network.base.v6) {
        e.network.prefixLength = std::max(0, e.network.prefixLength - 96);
      }
      out.push_back(e);
      continue;
    }
    std::string host, port;
    if (splitHostPort(entry, host, port)) {
      if (host.empty()) continue;
      if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    } else {
      // splitHostPort may have left pieces of the entry in both variables.
      host = entry;
      port.clear();
    }
    if (auto ip = parseIP(host)) {
      Exception e;
      e.kind = Exception::kAddress;
      e.address = *ip;
      e.port = port;
      out.push_back(e);
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com" and matches subdomains only. A plain "example.com"
    // gets the dot below, with matchBare set, and matches itself as well.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    Exception e;
    e.kind = Exception::kDomain;
    e.port = port;
    if (host.front() != '.') {
      e.matchBare = true;
      host = "." + host;
    }
    e.domain = host;
    out.push_back(e);
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether a request to host and port goes through the proxy.
bool useProxy(const std::string& noProxy, const std::string& hostIn, const std::string& port) {
  // This machine is reached directly whatever NO_PROXY says, so these two checks come before the
  // list.
  if (hostIn == "localhost") return false;
  const auto ip = parseIP(hostIn);
  if (ip && isLoopback(*ip)) return false;
  const std::string host = toLower(TrimSpace(hostIn));
  for (const Exception& e : parseNoProxy(noProxy)) {
    const bool portOK = e.port.empty() || e.port == port;
    switch (e.kind) {
      case Exception::kAll:
        return false;
      case Exception::kNetwork:
        if (ip && e.network.Contains(*ip)) return false;
        break;
      case Exception::kAddress:
        if (ip && *ip == e.address && portOK) return false;
        break;
      case Exception::kDomain:
        // The leading dot keeps the match on a label boundary: ".example.com" fits "a.example.com"
        // but not "notexample.com".
        if ((endsWith(host, e.domain) || (e.matchBare && host == e.domain.substr(1))) && portOK) {
          return false;
        }
        break;
    }
  }
  return true;
}

// The proxy URL for libcurl: a scheme of its own, or http:// put in front.
std::string proxyURL(const std::string& text) {
  const size_t colon = text.find("://");
  if (colon != std::string::npos) {
    const std::string scheme = toLower(text.substr(0, colon));
    if (scheme == "http" || scheme == "https") return scheme + text.substr(colon);
    // Names are resolved by the proxy, not here.
    if (scheme == "socks5") return "socks5h" + text.substr(colon);
  }
  return "http://" + text;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment(const EnvLookup& getenv) {
  ProxySettings s;
  s.httpProxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  s.httpsProxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  s.noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  return s;
}

std::string ProxyFor(const ProxySettings& settings, std::string_view scheme,
                     std::string_view addr) {
  // Every scheme other than "https" uses the HTTP proxy.
  const std::string& proxy = scheme == "https" ? settings.httpsProxy : settings.httpProxy;
  if (proxy.empty()) return "";
  // The host and port of the request, the port defaulting to the scheme's.
  std::string host(addr), port;
  // Only digits after the last colon are a port. In "[::1]" the text there is "1]", so the address
  // stays whole and loses its brackets below.
  if (const size_t colon = addr.rfind(':');
      colon != std::string_view::npos && allDigits(addr.substr(colon + 1))) {
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Needed before the comparison, so that an entry such as "db:80" also matches a plain HTTP
  // request to "db".
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (!useProxy(settings.noProxy, host, port)) return "";
  return proxyURL(proxy);
}

}  // namespace corvane::docker
