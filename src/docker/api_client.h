#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "docker/answers.h"
#include "docker/endpoint.h"
#include "docker/errors.h"
#include "docker/proxy.h"
#include "docker/tls.h"
#include "docker/transport.h"

namespace corvane::docker {

// An Engine request that gets no whole answer within this fails, so that an Engine that
// accepts a request and never answers cannot hold a pass for ever. Generous: real answers take
// milliseconds, creating a network a few seconds.
inline constexpr Duration kRequestTimeLimit = std::chrono::seconds(60);

// A streamed request (the event subscription) has no time limit once it is answered, but its
// answer's headers must come within this, so that a stalled subscription is noticed.
inline constexpr Duration kStreamHeadersLimit = std::chrono::seconds(10);

// The bounds of each request (tests make them small).
struct RequestLimits {
  Duration timeLimit = kRequestTimeLimit;
  Duration streamHeadersLimit = kStreamHeadersLimit;
  size_t answerBodyLimit = kAnswerBodyLimit;
};

// The Engine API client: the requests this system makes, with the version prefix, the
// negotiation of the API version, the escaping of names into paths, and the error texts of
// failed requests. Safe to use from several threads.
class ApiClient {
 public:
  // `fixedVersion` set (DOCKER_API_VERSION without its "v"): every request uses it and no
  // negotiation takes place. Empty: start at the highest version and negotiate. Each request
  // ends at its context's end or at `limits.timeLimit`, whichever comes first.
  ApiClient(Endpoint endpoint, std::optional<TLSFiles> tls, const ProxySettings& proxy,
            std::string fixedVersion, RequestLimits limits = {});

  // The names of the networks that the daemon lists for a name filter.
  Result<std::vector<NetworkSummary>> NetworkList(const Context& ctx, const std::string& name);
  Status NetworkCreate(const Context& ctx, const std::string& name, const std::string& subnet,
                       const std::string& gateway);
  Status NetworkConnect(const Context& ctx, const std::string& network,
                        const std::string& container, const std::string& ip);
  // `missing`, when given, is set when the Engine answered that no such container exists.
  Result<ContainerState> ContainerInspect(const Context& ctx, const std::string& container,
                                          bool* missing = nullptr);
  // GET /containers/json with `filters` (not yet URL-encoded).
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx,
                                                      const std::string& filters);
  // GET /info: the Engine's firewall backend ("" when it does not say).
  Result<std::string> FirewallBackend(const Context& ctx);
  // GET /events with `filters`, its body handed to onData as it arrives (see HttpRequest).
  // Returns when the answer ends (an error when it was not a success), fails or ctx ends.
  Status Events(const Context& ctx, const std::string& filters, std::function<void()> onOpen,
                std::function<bool(std::string_view)> onData);

  void CloseIdleConnections() { transport_.CloseIdle(); }

  // The API version that request paths carry now.
  std::string Version() const;

 private:
  // Settles the API version before a request: probes the daemon once per process, one probe
  // at a time; a failure leaves the version as it was and is tried again by the next request.
  Status negotiate(const Context& ctx);
  Result<HttpResponse> ping(const Context& ctx);

  // The escaped path under the version prefix: "/v1.51" + rest.
  std::string apiPath(std::string_view rest) const;
  RequestInfo requestInfo(std::string_view method, std::string_view target) const;
  // Where a streamed answer's body goes (see HttpRequest).
  struct Stream {
    std::function<void()> onOpen;
    std::function<bool(std::string_view)> onData;
  };
  // One request; fails only when no answer came. It ends at the request time limit, except a
  // streamed one (`stream` set), which only its context ends.
  Result<HttpResponse> roundTrip(const Context& ctx, std::string_view method,
                                 const std::string& target, std::optional<std::string> body,
                                 Stream* stream = nullptr);
  // One request whose answer must have a status from 200 to 399.
  Result<HttpResponse> send(const Context& ctx, std::string_view method, const std::string& target,
                            std::optional<std::string> body = {}, Stream* stream = nullptr);

  const Endpoint endpoint_;
  const std::string scheme_;   // "http" or "https"
  const std::string urlHost_;  // the host of the URLs given to the transport
  const bool fixedVersion_;
  const Duration timeLimit_;
  const Duration streamHeadersLimit_;
  Transport transport_;

  mutable std::mutex versionMu_;
  std::string version_;      // guarded by versionMu_
  bool negotiated_ = false;  // guarded by versionMu_
  std::mutex probeMu_;       // held while a probe is under way
};

}  // namespace corvane::docker
