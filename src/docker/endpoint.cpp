#include "docker/endpoint.h"

#include <algorithm>

#include "common/quote.h"

namespace corvane::docker {
namespace {

constexpr size_t kMaxUnixSocketPath = 108;  // sizeof(sockaddr_un::sun_path)

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; on a malformed escape gives false with the escape in `bad`.
bool unescape(std::string_view in, std::string& out, std::string& bad) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // The length test comes first, so the two digits are read only when they exist. "%zz" is
    // reported whole, a cut-off "%4" at the end as just those two characters.
    if (i + 2 >= in.size() || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0) {
      bad = std::string(in.substr(i, std::min<size_t>(3, in.size() - i)));
      return false;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a "/". The output isn't scanned again, so "%2541" becomes
    // "%41".
    out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
    i += 2;
  }
  return true;
}

// "%" passes because escapes are decoded only after this check; bytes from 0x80 up pass, which
// lets UTF-8 names through. The parameter is unsigned so that such bytes compare as 128 to 255 and
// not as negative numbers.
bool allowedInHost(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host (without user information) and the decoded path of "tcp://" + addr, read the way a
// URL parser reads them; the error says what is wrong with the text.
Status parseTCP(std::string_view addr, std::string& host, std::string& path) {
  const std::string url = "tcp://" + std::string(addr);
  auto fail = [&](const std::string& why) {
    return Status(Errorf("parse {}: {}", Quote(url), why));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = addr;
  // Fragment and query go before the search for "/", or the slash in "host?x=/y" would start a
  // path.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view rawPath = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // Brackets need their own branch: in "[::1]" the last colon belongs to the address, and a port
  // can only start after the "]".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view port = authority.substr(close + 1);
    if (!validOptionalPort(port)) {
      return fail(fmt::format("invalid port {} after host", Quote(port)));
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon);
    if (!validOptionalPort(port)) {
      return fail(fmt::format("invalid port {} after host", Quote(port)));
    }
  }
  for (unsigned char c : authority) {
    if (!allowedInHost(c)) {
      return fail(fmt::format("invalid character {} in host name",
                              Quote(std::string(1, static_cast<char>(c)))));
    }
  }
  std::string decodedHost, bad;
  if (!unescape(authority, decodedHost, bad) || !unescape(rawPath, path, bad)) {
    return fail(fmt::format("invalid URL escape {}", Quote(bad)));
  }
  host = decodedHost;
  return Status();
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view host) {
  const size_t sep = host.find("://");
  if (sep == std::string_view::npos || sep + 3 == host.size()) {
    return Errorf("unable to parse docker host `{}`", host);
  }
  Endpoint ep;
  ep.host = std::string(host);
  ep.proto = std::string(host.substr(0, sep));
  ep.addr = std::string(host.substr(sep + 3));
  if (ep.proto == "tcp") {
    std::string h, p;
    if (Status st = parseTCP(ep.addr, h, p); !st.ok()) return st.error();
    ep.addr = h;
    ep.basePath = p;
  } else if (ep.proto == "unix") {
    if (ep.addr.size() > kMaxUnixSocketPath) {
      return Errorf("unix socket path {} is too long", Quote(ep.addr));
    }
  } else if (ep.proto == "npipe") {
    return Error("protocol not available");
  }
  return ep;
}

}  // namespace corvane::docker
