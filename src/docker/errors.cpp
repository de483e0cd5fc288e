/*
 * Turns a failed Engine request into the one error text that users see. TransportError handles a
 * request that got no answer, and ResponseError an answer with an error status. Both are chains of
 * checks in which the first match wins, so the order of the checks is part of the result. The
 * request itself is described from a RequestInfo, with `DescribeRequest` building the shared `Get
 * "url": cause` form. Nothing here keeps state between calls.
 */
#include "docker/errors.h"

#include <cerrno>
#include <cstring>

#include "common/errno_text.h"
#include "common/quote.h"
#include "docker/json_decode.h"
#include "docker/text.h"

namespace corvane::docker {
namespace {

// "Get" for "GET": how the request is named in descriptions.
std::string opName(std::string_view method) {
  std::string op(method);
  // Starts at 1 to keep the first letter as it is. The range test covers ASCII letters only and
  // doesn't depend on the locale. An empty method stays empty.
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The transport's words for the failure; a failed connect names what was dialled.
std::string failureText(const TransportFailure& f, const RequestInfo& info) {
  if (f.code == CURLE_COULDNT_CONNECT && f.osErrno != 0) {
    return fmt::format("dial {} {}: connect: {}", info.unixSocket ? "unix" : "tcp", info.addr,
                       ErrnoText(static_cast<int>(f.osErrno), FirstLetter::kLower));
  }
  return f.detail;
}

// Names the endpoint as configured and leaves the errno out, so a missing socket file and a
// refused connection read the same.
Error connectionFailed(const RequestInfo& info) {
  return Errorf("Cannot connect to the Docker daemon at {}. Is the docker daemon running?",
                info.host);
}

}  // namespace

Error EmptyNameError(std::string_view kind) {
  return Errorf("invalid {} name or ID: value is empty", kind);
}

// The views point at string literals and stay valid for the whole run.
std::string_view StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The URL is quoted here, while `why` goes in as it stands, so callers must not quote the URL
// themselves.
std::string DescribeRequest(const RequestInfo& info, std::string_view why) {
  // `why` may quote what the Engine sent.
  return SafeFormat("{} {}: {}", opName(info.method), Quote(info.displayURL), why);
}

Error TransportError(const TransportFailure& f, const RequestInfo& info) {
  // The field holds the limit itself, and 0 means it was not passed. This goes first because an
  // answer did arrive, so none of the connection texts below would fit.
  if (f.bodyLimitExceeded != 0) {
    return Error(
        DescribeRequest(info, fmt::format("the answer's body is longer than the limit of {} bytes",
                                          f.bodyLimitExceeded)));
  }
  // An ended context replaces the transport's words: curl's "Operation timed out" becomes "context
  // deadline exceeded".
  const std::string desc =
      DescribeRequest(info, f.contextErr.empty() ? failureText(f, info) : f.contextErr);
  // curl gives CURLE_UNSUPPORTED_PROTOCOL for other causes too, such as an unknown URL scheme, so
  // the detail must also mention HTTP/0.9 before the bytes count as non-HTTP.
  const bool notHTTP = f.code == CURLE_WEIRD_SERVER_REPLY ||
                       (f.code == CURLE_UNSUPPORTED_PROTOCOL && contains(f.detail, "HTTP/0.9"));
  if (!info.https && notHTTP) {
    return Errorf("{}.\n* Are you trying to connect to a TLS-enabled daemon without TLS?", desc);
  }
  // Matched on the detail's text, whatever the curl code. The same text over plain HTTP falls
  // through to the generic error.
  if (info.https && contains(f.detail, "bad certificate")) {
    return Errorf(
        "the server probably has client authentication (--tlsverify) enabled; check your TLS "
        "client certification settings: {}",
        desc);
  }
  // Must come before the timeout check below: a passed deadline can also carry
  // CURLE_OPERATION_TIMEDOUT and would then read as a daemon that is down.
  if (!f.contextErr.empty()) return Error(desc);
  const bool connectFailed = f.code == CURLE_COULDNT_CONNECT;
  // Must come before the next check, which takes every failed connect on a Unix socket and would
  // hide the missing permission.
  if (connectFailed && (f.osErrno == EACCES || f.osErrno == EPERM)) {
    return Errorf("permission denied while trying to connect to the Docker daemon socket at {}: {}",
                  info.host, desc);
  }
  // On a Unix socket any errno that gets this far means the daemon is down, ENOENT for example.
  // Over TCP only a refusal does, so EHOSTUNREACH goes on to the generic text. A timeout counts
  // for both kinds.
  if ((connectFailed && (info.unixSocket || f.osErrno == ECONNREFUSED)) ||
      f.code == CURLE_OPERATION_TIMEDOUT) {
    return connectionFailed(info);
  }
  return Errorf("error during connect: {}", desc);
}

Error ResponseError(const HttpResponse& resp, const RequestInfo& info) {
  // The conditional yields a temporary string, which this reference keeps alive to the end of the
  // function.
  const std::string& status =
      resp.statusText.empty() ? std::string(StatusText(resp.status)) : resp.statusText;
  // Checked before the content type, so an oversized JSON body never reaches the decoder. A body
  // of exactly kErrorBodyLimit bytes is already caught here; one byte less is quoted in full.
  if (resp.body.size() >= kErrorBodyLimit) {
    return Errorf(
        "request returned {} with a message (> {} bytes) for API route and version {}, check if "
        "the server supports the requested API version",
        status, kErrorBodyLimit, info.displayURL);
  }
  // Must come before decoding: an empty body sent as JSON would otherwise be reported as a parse
  // error, without the status.
  if (resp.body.empty()) {
    return Errorf(
        "request returned {} for API route and version {}, check if the server supports the "
        "requested API version",
        status, info.displayURL);
  }
  std::string message;
  // An exact comparison: "application/json; charset=utf-8" doesn't match, and its body is shown as
  // raw text.
  if (resp.contentType == "application/json") {
    auto decoded = DecodeErrorMessage(resp.body);
    if (!decoded.ok()) return Errorf("Error reading JSON: {}", decoded.error());
    // A body of {} or null ends up here as well. The phrase comes from the code, not from the
    // status line, so a 500 sent as "Something Else" still reads "500 (Internal Server Error)".
    if (decoded.value().empty()) {
      message = fmt::format("API returned a {} ({}) but provided no error-message", resp.status,
                            StatusText(resp.status));
    } else {
      message = std::string(TrimSpace(decoded.value()));
    }
  } else {
    message = std::string(TrimSpace(resp.body));
  }
  return Errorf("Error response from daemon: {}", message);
}

}  // namespace corvane::docker
