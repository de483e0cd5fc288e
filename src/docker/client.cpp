/*
 * Creates the Docker client from environment settings and owns the ApiClient behind it. NewClient
 * first prepares the process for libcurl, then makeApiClient reads the TLS files, the host, the
 * API version and the proxy, in that order, and stops at the first error. Failures of both steps
 * leave NewClient with the same prefix.
 */
#include "docker/client.h"

#include <curl/curl.h>

#include <csignal>
#include <mutex>

#include "docker/api_client.h"
#include "docker/endpoint.h"
#include "docker/proxy.h"
#include "docker/tls.h"

namespace corvane::docker {
namespace {

// Empty on purpose: once the signal is caught, a write to a closed connection fails with EPIPE
// instead of ending the process.
void onSigpipe(int) {}

// Once per process: libcurl's global state, and SIGPIPE made harmless. A handler, not SIG_IGN,
// so that child programs start with the default action.
Status setUpProcess() {
  // The result is static as well, so a failed set-up is reported again by each later call and not
  // retried.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] {
    rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    struct sigaction old {};
    // Replaces only the default action, so a handler or SIG_IGN chosen elsewhere in the process
    // stays. With SA_SIGINFO set, sa_handler is not the field in use, hence the extra test.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction sa {};
      sa.sa_handler = onSigpipe;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGPIPE, &sa, nullptr);
    }
  });
  if (rc != CURLE_OK) return Errorf("libcurl could not be set up: {}", curl_easy_strerror(rc));
  return Status();
}

Result<std::unique_ptr<ApiClient>> makeApiClient(const EnvLookup& getenv) {
  std::optional<TLSFiles> tls;
  if (const std::string certPath = getenv("DOCKER_CERT_PATH"); !certPath.empty()) {
    auto files = LoadTLSFiles(certPath);
    if (!files.ok()) return files.error();
    tls = files.value();
  }
  std::string host = getenv("DOCKER_HOST");
  if (host.empty()) host = std::string(kDefaultHost);
  auto endpoint = ParseEndpoint(host);
  if (!endpoint.ok()) return endpoint.error();
  std::string version = getenv("DOCKER_API_VERSION");
  // Strips one leading "v": "v1.43" becomes "1.43". An empty result, also from a lone "v", leaves
  // the version to negotiation.
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  ProxySettings proxy;
  if (!endpoint.value().unixSocket()) proxy = ProxySettings::FromEnvironment(getenv);
  return std::make_unique<ApiClient>(std::move(endpoint).value(), std::move(tls), proxy,
                                     std::move(version));
}

}  // namespace

Result<std::unique_ptr<Client>> Client::NewClient() { return NewClient(ProcessEnv); }

Result<std::unique_ptr<Client>> Client::NewClient(const EnvLookup& getenv) {
  const Status setUp = setUpProcess();
  // A set-up failure is put into the same Result type, so the line below wraps either error alike.
  auto cli = setUp.ok() ? makeApiClient(getenv) : Result<std::unique_ptr<ApiClient>>(setUp.error());
  if (!cli.ok()) return Wrapf(cli.error(), "failed to create Docker client: {}", cli.error());
  return std::unique_ptr<Client>(new Client(std::move(cli).value()));
}

Client::Client(std::unique_ptr<ApiClient> cli) : cli_(std::move(cli)) {}

Client::~Client() = default;

// Drops idle connections only and reports success in every case; the ApiClient lives on until the
// Client is destroyed.
Status Client::Close() {
  cli_->CloseIdleConnections();
  return Status();
}

std::string Client::APIVersion() const { return cli_->Version(); }

}  // namespace corvane::docker
