#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "docker/transport.h"

namespace corvane::docker {

// "invalid container name or ID: value is empty" for kind "container".
Error EmptyNameError(std::string_view kind);

// The standard reason phrase of an HTTP status code ("Not Found"), "" for an unknown code.
std::string_view StatusText(long code);

// What error texts say about a request.
struct RequestInfo {
  std::string method;      // "GET", "HEAD", "POST"
  std::string displayURL;  // scheme, "://", the escaped address, path and query
  bool https = false;
  bool unixSocket = false;
  std::string addr;  // the socket path, or host and port
  std::string host;  // the endpoint as given (DOCKER_HOST), for the daemon's name
};

// `Get "http://...": <why>`: the description of a request that ended with `why`.
std::string DescribeRequest(const RequestInfo& info, std::string_view why);

// The error of a request that got no answer. An answer whose body passed the limit reads
// `Get "http://...": the answer's body is longer than the limit of N bytes`. Then, in this order:
// the two TLS hints (non-HTTP bytes over plain HTTP, a rejected client certificate over HTTPS), the
// end of the context (the description alone), refused permission, a failure to connect ("Cannot
// connect to the Docker daemon ..."), and "error during connect" for the rest.
Error TransportError(const TransportFailure& failure, const RequestInfo& info);

// The error of an answer with a status outside 200..399: by body size, then an empty body,
// then the content type ("application/json" is decoded for its "message").
Error ResponseError(const HttpResponse& resp, const RequestInfo& info);

}  // namespace corvane::docker
