#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::docker {

inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

// Where the daemon listens, from a DOCKER_HOST text such as "unix:///var/run/docker.sock" or
// "tcp://10.0.0.5:2376/prefix".
struct Endpoint {
  std::string host;      // the text as given; error texts name the daemon by it
  std::string proto;     // "unix", "tcp", or another name that is used as TCP
  std::string addr;      // the socket path, or host and port
  std::string basePath;  // "tcp" only: the path that comes before every request path

  bool unixSocket() const { return proto == "unix"; }
};

// Splits `host` into protocol, address and path prefix. Refuses a text without "://" or with
// nothing after it, a socket path longer than 108 bytes, the "npipe" protocol, and a "tcp"
// address that is not a URL authority.
Result<Endpoint> ParseEndpoint(std::string_view host);

}  // namespace corvane::docker
