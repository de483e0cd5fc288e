#include "docker/transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "docker/tls.h"

namespace corvane::docker {
namespace {

constexpr long kConnectTimeoutMs = 10000;
// libcurl compares whole idle seconds with ">": a connection idle for 30 s is not reused.
constexpr long kMaxIdleSeconds = 30;
constexpr size_t kMaxPooledHandles = 4;
constexpr const char* kSystemCAPath = "/etc/ssl/certs";

// What the callbacks of one request see.
struct Transfer {
  const Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  size_t answerBodyLimit = kAnswerBodyLimit;
  HttpResponse response;
  bool errorStatus = false;
  bool bodyTooLong = false;
  std::optional<std::chrono::steady_clock::time_point> headersBy;
  bool headersIn = false;
  bool headersLate = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: what came before belonged to an earlier answer (a proxy's CONNECT).
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    t->response.statusText = std::string(status);
    long code = 0;
    for (size_t i = 0; i < status.size() && i < 3 && status[i] >= '0' && status[i] <= '9'; ++i) {
      code = code * 10 + (status[i] - '0');
    }
    t->errorStatus = code < 200 || code > 399;
    t->response.body.clear();
  } else if (line == "\r\n" || line == "\n") {
    t->headersIn = true;
    if (!t->errorStatus && t->req->onOpen) t->req->onOpen();  // a successful answer's headers
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string& body = t->response.body;
  if (!t->errorStatus && t->req->onData) return t->req->onData({data, len}) ? len : 0;
  if (t->errorStatus) {
    // Keep the connection usable: accept everything, keep only the first part.
    body.append(data, std::min(len, kErrorBodyLimit - std::min(body.size(), kErrorBodyLimit)));
  } else if (len > t->answerBodyLimit - body.size()) {
    // Reading on could take without end; ending the transfer also closes the connection.
    t->bodyTooLong = true;
    return CURL_WRITEFUNC_ERROR;
  } else {
    body.append(data, len);
  }
  return len;
}

// libcurl calls this at least once a second, also while nothing arrives.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->headersBy && !t->headersIn && std::chrono::steady_clock::now() >= *t->headersBy) {
    t->headersLate = true;
    return 1;
  }
  return t->ctx->Done() ? 1 : 0;
}

std::string firstHeader(CURL* h, const char* name) {
  struct curl_header* hdr = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || !hdr) return "";
  // libcurl 7.88 leaves the line's "\r" in an empty value.
  std::string_view v = hdr->value;
  const auto ws = " \t\r\n";
  const size_t b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(v.substr(b, v.find_last_not_of(ws) - b + 1));
}

}  // namespace

Transport::Transport(TransportOptions options) : options_(std::move(options)) {}

Transport::~Transport() { CloseIdle(); }

CURL* Transport::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::release(CURL* handle) {
  // Drop the pointers into the finished request's stack, keep the connection.
  curl_easy_reset(handle);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxPooledHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void Transport::CloseIdle() {
  std::vector<CURL*> handles;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handles.swap(idle_);
  }
  for (CURL* h : handles) curl_easy_cleanup(h);
}

std::variant<HttpResponse, TransportFailure> Transport::Do(const Context& ctx,
                                                           const HttpRequest& req) {
  if (std::string why = ctx.Err(); !why.empty()) {
    return TransportFailure{CURLE_ABORTED_BY_CALLBACK, 0, why, why};
  }
  const bool streamed = static_cast<bool>(req.onData);
  CURL* h = streamed ? curl_easy_init() : acquire();
  if (!h) return TransportFailure{CURLE_OUT_OF_MEMORY, 0, "could not make a transfer handle", ""};

  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  if (req.headersWithin > Duration::zero()) {
    t.headersBy = std::chrono::steady_clock::now() + req.headersWithin;
  }
  t.answerBodyLimit = options_.answerBodyLimit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path is escaped and cleaned already
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A proxy's answer to CONNECT is not the Engine's: onOpen must not take it for one.
  if (streamed) curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is chosen by the client; an empty text also keeps libcurl from reading the
  // environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!options_.unixSocket.empty()) {
    if (options_.unixSocket.front() == '@') {
      curl_easy_setopt(h, CURLOPT_ABSTRACT_UNIX_SOCKET, options_.unixSocket.c_str() + 1);
    } else {
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unixSocket.c_str());
    }
  }
  if (options_.tls) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, options_.tls->certFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, options_.tls->keyFile.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    // ca.pem in addition to the system's roots: with OpenSSL, libcurl loads both.
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.tls->caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCAPath);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kTLS12Ciphers);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (auto deadline = ctx.Deadline()) {
    // One millisecond past the deadline, so that the context has ended when libcurl gives up.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count()) + 1));
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    TransportFailure f;
    f.code = rc;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &f.osErrno);
    f.detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!f.detail.empty() && (f.detail.back() == '\n' || f.detail.back() == '\r')) {
      f.detail.pop_back();
    }
    if ((rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT ||
         rc == CURLE_WRITE_ERROR) &&
        ctx.Done()) {
      f.contextErr = ctx.Err();
    }
    if (t.bodyTooLong) f.bodyLimitExceeded = options_.answerBodyLimit;
    f.headersLate = t.headersLate;
    streamed ? curl_easy_cleanup(h) : release(h);
    return f;
  }
  HttpResponse resp = std::move(t.response);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.contentType = firstHeader(h, "Content-Type");
  resp.apiVersion = firstHeader(h, "Api-Version");
  streamed ? curl_easy_cleanup(h) : release(h);
  return resp;
}

}  // namespace corvane::docker
