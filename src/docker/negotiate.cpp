// API version negotiation of the Engine API client.

#include "docker/api_client.h"
#include "docker/url.h"
#include "docker/version.h"

namespace corvane::docker {

Result<HttpResponse> ApiClient::ping(const Context& ctx) {
  // The probe has no version segment.
  const std::string target = EscapePath(JoinPath({endpoint_.basePath, "/_ping"}));
  std::string_view method = "HEAD";
  auto resp = roundTrip(ctx, method, target, std::nullopt);
  if (!resp.ok()) return resp;
  if (resp.value().status != 200 && resp.value().status != 500) {
    // Some daemons and proxies don't answer HEAD; the GET's answer counts whatever it is.
    method = "GET";
    resp = roundTrip(ctx, method, target, std::nullopt);
    if (!resp.ok()) return resp;
  }
  if (resp.value().status < 200 || resp.value().status > 399) {
    return ResponseError(resp.value(), requestInfo(method, target));
  }
  return resp;
}

Status ApiClient::negotiate(const Context& ctx) {
  if (fixedVersion_) return Status();
  {
    std::lock_guard<std::mutex> lock(versionMu_);
    if (negotiated_) return Status();
  }
  std::lock_guard<std::mutex> probe(probeMu_);
  {
    // Another request may have finished a probe while this one waited.
    std::lock_guard<std::mutex> lock(versionMu_);
    if (negotiated_) return Status();
  }
  auto resp = ping(ctx);
  if (!resp.ok()) return resp.error();
  const std::string daemon =
      resp.value().apiVersion.empty() ? std::string(kFallbackAPIVersion) : resp.value().apiVersion;
  std::lock_guard<std::mutex> lock(versionMu_);
  if (VersionLess(daemon, version_)) version_ = daemon;
  negotiated_ = true;
  return Status();
}

}  // namespace corvane::docker
