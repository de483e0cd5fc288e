#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "docker/tls.h"

namespace corvane::docker {

// Of an error answer only this much body is kept; the rest is read and dropped.
inline constexpr size_t kErrorBodyLimit = 1048576;
// A successful answer's body may hold this much (32 MiB, far above any real answer); a longer
// one fails its request, so that an Engine gone wrong cannot fill the memory.
inline constexpr size_t kAnswerBodyLimit = 32 * 1024 * 1024;

struct TransportOptions {
  std::string unixSocket;       // the socket path ("@name": abstract); empty for TCP
  std::string proxy;            // the proxy URL; empty for a direct connection
  std::optional<TLSFiles> tls;  // set for HTTPS
  size_t answerBodyLimit = kAnswerBodyLimit;
};

struct HttpRequest {
  std::string method;               // "GET", "HEAD" or "POST"
  std::string url;                  // what is connected to and asked for
  std::optional<std::string> body;  // sent as JSON

  // Set for a streamed answer: the body of a successful answer is handed to onData piece by
  // piece as it arrives, instead of being kept in HttpResponse::body, and onData returning false
  // ends the request. onOpen (may be empty) runs once the headers of a successful answer are in.
  // A streamed request runs on a connection of its own, which the pool never holds, and ends
  // only with the answer, a failure or its context.
  std::function<void()> onOpen;
  std::function<bool(std::string_view)> onData;
  // Above zero: the answer's headers must be in within this, or the request fails with
  // TransportFailure::headersLate.
  Duration headersWithin = Duration::zero();
};

struct HttpResponse {
  long status = 0;
  std::string statusText;   // the status line after the protocol: "404 Not Found"
  std::string contentType;  // the first "Content-Type", "" when missing
  std::string apiVersion;   // the first "Api-Version", "" when missing
  std::string body;         // of an error answer (status outside 200..399) at most the limit
};

// A request that got no answer.
struct TransportFailure {
  CURLcode code = CURLE_OK;
  long osErrno = 0;              // of the failed system call, when libcurl knows it
  std::string detail;            // libcurl's description
  std::string contextErr;        // set when the failure is the end of the request's context
  size_t bodyLimitExceeded = 0;  // the limit, when a successful answer's body went past it
  bool headersLate = false;      // the headers did not come within HttpRequest::headersWithin
};

// HTTP/1.1 over a Unix socket or TCP with libcurl. Keeps idle connections for reuse: each easy
// handle holds its own, so the handles wait in a pool between requests. A request takes one
// out and puts it back, so two threads never share a handle; CloseIdle() releases only the
// handles in the pool. Connecting may take 10 seconds; a connection idle for 30 seconds is not
// used again; redirects are not followed. A successful answer whose body passes
// `answerBodyLimit` ends its request, and its connection is closed. A request ends at its context's
// deadline or soon after the context is cancelled. Safe to use from several threads.
class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  std::variant<HttpResponse, TransportFailure> Do(const Context& ctx, const HttpRequest& req);

  // Closes the connections of the handles that no request holds. Requests in progress go on.
  void CloseIdle();

 private:
  CURL* acquire();
  void release(CURL* handle);

  const TransportOptions options_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

}  // namespace corvane::docker
