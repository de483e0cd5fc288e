/*
 * Sends requests to the Docker Engine and hands back decoded answers. The public calls run
 * negotiate() before they build their path with apiPath(), so that the path carries the version in
 * use afterwards. roundTrip() performs the exchange and words transport failures and time limits;
 * send() adds the check of the status, and the Decode functions then read the body. version_ is
 * read through Version(), under versionMu_.
 */
#include "docker/api_client.h"

#include "docker/answers.h"
#include "docker/bodies.h"
#include "docker/text.h"
#include "docker/url.h"
#include "docker/version.h"

namespace corvane::docker {
namespace {

// A container or network name for a path or body: trimmed, and not empty.
Result<std::string> trimName(std::string_view kind, std::string_view name) {
  std::string_view t = TrimSpace(name);
  // A name of blanks alone fails too, before a request is sent; an empty container name would
  // otherwise give the path "/containers//json".
  if (t.empty()) return EmptyNameError(kind);
  return std::string(t);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// endpoint_ has to precede urlHost_ and transport_, scheme_ has to precede transport_, and
// fixedVersion_ has to precede version_, which moves the parameter away.
ApiClient::ApiClient(Endpoint endpoint, std::optional<TLSFiles> tls, const ProxySettings& proxy,
                     std::string fixedVersion, RequestLimits limits)
    : endpoint_(std::move(endpoint)),
      scheme_(tls ? "https" : "http"),
      // Over a Unix socket the URL's host only names the daemon in the Host header.
      urlHost_(endpoint_.unixSocket() ? "localhost" : EscapeHost(endpoint_.addr)),
      fixedVersion_(!fixedVersion.empty()),
      timeLimit_(limits.timeLimit),
      streamHeadersLimit_(limits.streamHeadersLimit),
      transport_(
          TransportOptions{endpoint_.unixSocket() ? endpoint_.addr : "",
                           endpoint_.unixSocket() ? "" : ProxyFor(proxy, scheme_, endpoint_.addr),
                           tls, limits.answerBodyLimit}),
      version_(fixedVersion.empty() ? std::string(kDefaultAPIVersion) : std::move(fixedVersion)) {}

std::string ApiClient::Version() const {
  // The copy is made while the lock is held, so the caller's string is unaffected by later changes
  // to version_.
  std::lock_guard<std::mutex> lock(versionMu_);
  return version_;
}

std::string ApiClient::apiPath(std::string_view rest) const {
  // Only the base path and the version are escaped here. The rest is appended as given, so callers
  // must pass names through EscapeSegment() first.
  return EscapePath(JoinPath({endpoint_.basePath, "/v" + Version()})) + std::string(rest);
}

RequestInfo ApiClient::requestInfo(std::string_view method, std::string_view target) const {
  RequestInfo info;
  info.method = std::string(method);
  // For messages only: over a Unix socket this shows the escaped socket path, while the request
  // itself goes to "localhost".
  info.displayURL = scheme_ + "://" + EscapeHost(endpoint_.addr) + std::string(target);
  info.https = scheme_ == "https";
  info.unixSocket = endpoint_.unixSocket();
  info.addr = endpoint_.addr;
  info.host = endpoint_.host;
  return info;
}

Result<HttpResponse> ApiClient::roundTrip(const Context& ctx, std::string_view method,
                                          const std::string& target,
                                          std::optional<std::string> body, Stream* stream) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = scheme_ + "://" + urlHost_ + target;
  req.body = std::move(body);
  if (stream) {
    // The callbacks are moved out, so a Stream serves a single request.
    req.onOpen = std::move(stream->onOpen);
    req.onData = std::move(stream->onData);
    req.headersWithin = streamHeadersLimit_;
  }
  // A subscription is meant to stay open, so it gets no overall limit, only the one on its headers
  // and whatever the caller's context sets. Other requests get timeLimit_ on top of that context.
  const Context limited = stream ? ctx : Context::WithTimeout(ctx, timeLimit_);
  auto outcome = transport_.Do(limited, req);
  if (auto* failure = std::get_if<TransportFailure>(&outcome)) {
    if (failure->headersLate) {
      return Error(DescribeRequest(
          requestInfo(method, target),
          fmt::format("no answer headers within {}, the time limit of a subscription",
                      FormatDuration(streamHeadersLimit_))));
    }
    // Asks ctx and not limited, which has ended in either case. With a timeLimit_ of 10s and a
    // caller's deadline of 60s, ctx is still open after 10s and this text is used; with a caller's
    // deadline of 5s, ctx is done and TransportError() words the failure.
    if (!stream && !failure->contextErr.empty() && !ctx.Done()) {
      // The request's own limit ended it, not the caller's context.
      return Error(
          DescribeRequest(requestInfo(method, target),
                          fmt::format("no answer within {}, the time limit of an Engine request",
                                      FormatDuration(timeLimit_))));
    }
    return TransportError(*failure, requestInfo(method, target));
  }
  return std::get<HttpResponse>(std::move(outcome));
}

Result<HttpResponse> ApiClient::send(const Context& ctx, std::string_view method,
                                     const std::string& target, std::optional<std::string> body,
                                     Stream* stream) {
  auto resp = roundTrip(ctx, method, target, std::move(body), stream);
  if (!resp.ok()) return resp;
  // Redirect statuses pass as well: 200 to 399 go on to the caller, while 199 or 400 becomes an
  // error.
  if (resp.value().status < 200 || resp.value().status > 399) {
    return ResponseError(resp.value(), requestInfo(method, target));
  }
  return resp;
}

Result<std::vector<NetworkSummary>> ApiClient::NetworkList(const Context& ctx,
                                                           const std::string& name) {
  // The filter's form follows the version in use before this request's own negotiation.
  const std::string query = "?filters=" + QueryEscape(NameFilter(name, Version()));
  (void)negotiate(ctx);  // on failure the request goes out with the version in use
  // The path is built after negotiate(), so it can carry another version than the one the filter
  // was written for.
  auto resp = send(ctx, "GET", apiPath("/networks") + query);
  if (!resp.ok()) return resp.error();

  return DecodeNetworkList(resp.value().body);
}

Status ApiClient::NetworkCreate(const Context& ctx, const std::string& name,
                                const std::string& subnet, const std::string& gateway) {
  // The body depends on the daemon's version, so it must be known first.
  if (Status st = negotiate(ctx); !st.ok()) return st;
  auto resp = send(ctx, "POST", apiPath("/networks/create"),
                   CreateNetworkBody(name, subnet, gateway, Version()));
  if (!resp.ok()) return resp.error();

  // The Engine has already answered with a status below 400, so a decoding error here does not
  // mean that it refused to create the network.
  return DecodeNetworkCreate(resp.value().body);
}

Status ApiClient::NetworkConnect(const Context& ctx, const std::string& network,
                                 const std::string& container, const std::string& ip) {
  auto net = trimName("network", network);
  if (!net.ok()) return net.error();
  auto ctr = trimName("container", container);
  if (!ctr.ok()) return ctr.error();
  (void)negotiate(ctx);
  // The network is part of the path and is escaped as one segment; the container travels in the
  // body, so it is only trimmed.
  auto resp = send(ctx, "POST", apiPath("/networks/" + EscapeSegment(net.value()) + "/connect"),
                   ConnectBody(ctr.value(), ip));
  return resp.status();
}

Result<ContainerState> ApiClient::ContainerInspect(const Context& ctx, const std::string& container,
                                                   bool* missing) {
  auto ctr = trimName("container", container);
  if (!ctr.ok()) return ctr.error();
  (void)negotiate(ctx);
  const std::string target = apiPath("/containers/" + EscapeSegment(ctr.value()) + "/json");
  // Uses roundTrip() because send() would turn the status into an error before a 404 could be told
  // apart.
  auto resp = roundTrip(ctx, "GET", target, std::nullopt);
  if (!resp.ok()) return resp.error();
  if (resp.value().status < 200 || resp.value().status > 399) {
    // Written only when an error status arrives: 404 gives true, 500 gives false. After a success,
    // an empty name or a transport failure it keeps its old value, so the caller must initialise
    // it.
    if (missing) *missing = resp.value().status == 404;
    return ResponseError(resp.value(), requestInfo("GET", target));
  }
  return DecodeContainerInspect(resp.value().body);
}

Result<std::vector<ContainerSummary>> ApiClient::ContainerList(const Context& ctx,
                                                               const std::string& filters) {
  (void)negotiate(ctx);
  // The filters must come unescaped, since they are escaped here.
  auto resp = send(ctx, "GET", apiPath("/containers/json") + "?filters=" + QueryEscape(filters));
  if (!resp.ok()) return resp.error();
  return DecodeContainerList(resp.value().body);
}

Result<std::string> ApiClient::FirewallBackend(const Context& ctx) {
  (void)negotiate(ctx);
  auto resp = send(ctx, "GET", apiPath("/info"));
  if (!resp.ok()) return resp.error();
  return DecodeFirewallBackend(resp.value().body);
}

Status ApiClient::Events(const Context& ctx, const std::string& filters,
                         std::function<void()> onOpen,
                         std::function<bool(std::string_view)> onData) {
  // A stalled Engine must not hold the subscription longer than its headers' limit.
  (void)negotiate(Context::WithTimeout(ctx, streamHeadersLimit_));
  // Passing a Stream is what makes roundTrip() apply streamHeadersLimit_ in place of timeLimit_.
  Stream stream{std::move(onOpen), std::move(onData)};
  return send(ctx, "GET", apiPath("/events") + "?filters=" + QueryEscape(filters), std::nullopt,
              &stream)
      .status();
}

}  // namespace corvane::docker
