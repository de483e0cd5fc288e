/*
 * Runs an HTTP/1.1 server inside the test process, plus small helpers for files and environments.
 * A factory binds and listens, then start() launches the accept thread, which gives each
 * connection a thread in serve(). There a request is parsed, recorded, passed to the handler or
 * DefaultReply(), and answered as raw bytes, a chunked stream or a rendered reply. The daemon's
 * mu_ guards the recorded requests and settings shared with the test, and cv_ announces changes to
 * them. Stop() shuts the sockets down first to unblock those threads, joins them, and closes
 * descriptors last.
 */
#include "docker/fake_daemon_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "docker/errors.h"

namespace corvane::docker::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees the TLS state but leaves fd_ open: the descriptor stays listed in connFds_ and is closed
  // by Stop().
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }
  // Reads some bytes; 0 at the end or on an error.
  size_t read(char* buf, size_t len) {
    if (ssl_) {
      const int n = SSL_read(ssl_, buf, static_cast<int>(len));
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    const ssize_t n = ::recv(fd_, buf, len, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Loops because one call may take only part of the data. Empty data succeeds without touching
  // the socket.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole test process.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the sending side and waits for the peer to close, so that unread bytes don't make
  // the kernel reset the connection before the peer has read what was sent.
  void finish() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    // Limits each recv below to two seconds, so a peer that stays silent without closing can't
    // hold the thread forever.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // Reads the socket directly even under TLS, since the bytes are thrown away and need no
    // decrypting.
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request; false at the end of the connection.
bool readRequest(Conn& conn, std::string& buffered, RecordedRequest& req) {
  // `buffered` belongs to the connection, not the request: a read may bring in the start of the
  // next request, and those bytes must survive until the next call.
  size_t headEnd;
  while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
    char buf[65536];
    const size_t n = conn.read(buf, sizeof buf);
    if (n == 0) return false;
    buffered.append(buf, n);
  }
  const std::string head = buffered.substr(0, headEnd);
  buffered.erase(0, headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  // Splitting at the first and last space turns "GET /a?x=1 HTTP/1.1" into method "GET" and target
  // "/a?x=1", then path "/a" and query "x=1".
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.rfind(' ');
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  size_t contentLength = 0;
  // A head with no header lines leaves lineEnd at npos and skips the loop. The last header has no
  // line break after it, so its find gives npos, substr takes the rest and the loop ends.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
    if (lower(line.substr(0, colon)) == "content-length") contentLength = std::stoul(value);
  }
  // Part of the body may already have arrived with the head, so only the shortfall is read.
  // Without a Content-Length the body is empty.
  while (buffered.size() < contentLength) {
    char buf[65536];
    const size_t n = conn.read(buf, sizeof buf);
    if (n == 0) return false;
    buffered.append(buf, n);
  }
  req.body = buffered.substr(0, contentLength);
  buffered.erase(0, contentLength);
  return true;
}

std::string render(const Reply& r, bool head) {
  // A status without a known phrase leaves the reason empty, and the status line then ends right
  // after the number.
  std::string reason = r.reason.empty() ? std::string(StatusText(r.status)) : r.reason;
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + (reason.empty() ? "" : " " + reason) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  // An answer to HEAD still announces the length of the body it leaves out.
  if (!head) out += r.body;
  return out;
}

// Sends a streamed answer; false when the connection is to end.
bool serveStream(Conn& conn, int fd, const Reply& reply, const std::function<bool()>& stopping) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!conn.write(head)) return false;
  // Marked only once the headers are written, so a test that returns from WaitOpened() knows that
  // the answer has begun.
  reply.stream->MarkOpened();
  for (;;) {
    std::string chunk;
    switch (reply.stream->Next(chunk, stopping)) {
      case ChunkedStream::Step::kChunk: {
        char size[32];
        // Chunk sizes are in hex: 26 bytes are announced as "1a". Size 0 is the closing chunk, so
        // text queued with Send() must not be empty.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        if (!conn.write(size + chunk + "\r\n")) return false;
        break;
      }
      case ChunkedStream::Step::kDrop:
        ::shutdown(fd, SHUT_RDWR);
        return false;
      case ChunkedStream::Step::kEnd:
        // The closing chunk completes the answer, so the connection can carry another request.
        return conn.write("0\r\n\r\n");
    }
  }
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake daemon: ") + what);
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

// For "/v1.51/containers/web/json" the name is "web": a body of {} becomes {"Name":"/web"}, and
// {"Id":"x"} becomes {"Name":"/web","Id":"x"}.
Reply Named(const RecordedRequest& r, Reply reply) {
  const size_t at = r.path.find("/containers/");
  if (at == std::string::npos || !r.path.ends_with("/json") || !reply.body.starts_with('{')) {
    return reply;
  }
  const size_t from = at + std::string_view("/containers/").size();
  // Catches the list path "/containers/json", where both patterns share a slash: its size is 16
  // and `from` is 12, so 16 - 12 - 5 below would wrap around.
  if (r.path.size() < from + std::string_view("/json").size()) return reply;
  const std::string name = r.path.substr(from, r.path.size() - from - 5);
  if (name.empty() || name.find('/') != std::string::npos) return reply;
  reply.body.insert(1, "\"Name\":\"/" + name + "\"" + (reply.body == "{}" ? "" : ","));
  return reply;
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::Raw(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

Reply Reply::Stream(std::shared_ptr<ChunkedStream> stream) {
  Reply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.stream = std::move(stream);
  return r;
}

void ChunkedStream::Send(std::string chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(std::move(chunk));
  cv_.notify_all();
}

void ChunkedStream::Drop() {
  std::lock_guard<std::mutex> lock(mu_);
  dropped_ = true;
  cv_.notify_all();
}

void ChunkedStream::End() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool ChunkedStream::WaitOpened(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // opened_ is never reset, so a call made after the headers went out returns true at once.
  return cv_.wait_for(lock, timeout, [this] { return opened_; });
}

void ChunkedStream::MarkOpened() {
  std::lock_guard<std::mutex> lock(mu_);
  opened_ = true;
  cv_.notify_all();
}

void ChunkedStream::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

// Called with the daemon's mu_ free: `stopping` takes that lock while this stream's mu_ is held.
// Code that holds the daemon's lock must therefore not call into a stream, or the two could
// deadlock.
ChunkedStream::Step ChunkedStream::Next(std::string& chunk, const std::function<bool()>& stopping) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Queued chunks go out before a drop or an end takes effect: Send("a") followed by Drop()
    // gives kChunk, then kDrop.
    if (!queued_.empty()) {
      chunk = std::move(queued_.front());
      queued_.erase(queued_.begin());
      return Step::kChunk;
    }
    if (dropped_ || stopping()) return Step::kDrop;
    if (ended_) return Step::kEnd;
    // Waits in short steps because FakeDaemon::Stop() doesn't notify this condition variable; the
    // loop notices the stop at the next check, after about 50 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Reply Reply::Hang(Reply then) {
  then.hang = true;
  return then;
}

std::unique_ptr<FakeDaemon> FakeDaemon::OnUnixSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed addr keeps a terminating NUL after the copied path.
  check(path.size() < sizeof addr.sun_path, "socket path too long");
  std::copy(path.begin(), path.end(), addr.sun_path);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  // Listening starts before the factory returns, so a client can connect at once, even if the
  // accept thread isn't running yet.
  check(::listen(fd, 16) == 0, "listen");
  std::unique_ptr<FakeDaemon> d(new FakeDaemon());
  d->start(fd, std::nullopt);
  return d;
}

std::unique_ptr<FakeDaemon> FakeDaemon::OnTCP(std::optional<TLSSetup> tls) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(fd, 16) == 0, "listen");
  // sin_port was left 0, which lets the kernel choose a free port; getsockname reports which one
  // it took.
  socklen_t len = sizeof addr;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  std::unique_ptr<FakeDaemon> d(new FakeDaemon());
  d->port_ = ntohs(addr.sin_port);
  d->start(fd, std::move(tls));
  return d;
}

namespace {

// Refuses a client certificate with the bad_certificate alert, as the Docker daemon does.
int rejectAsBadCertificate(int ok, X509_STORE_CTX* store) {
  // OpenSSL derives the alert from this stored error. `ok` is returned unchanged, so the callback
  // never accepts a certificate that failed verification.
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return ok;
}

}  // namespace

void FakeDaemon::start(int listenFd, std::optional<TLSSetup> tls) {
  listenFd_ = listenFd;
  if (tls) {
    sslCtx_ = SSL_CTX_new(TLS_server_method());
    check(sslCtx_ != nullptr, "SSL_CTX_new");
    check(SSL_CTX_use_certificate_chain_file(sslCtx_, tls->certFile.c_str()) == 1, "server cert");
    check(SSL_CTX_use_PrivateKey_file(sslCtx_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) == 1,
          "server key");
    check(SSL_CTX_load_verify_locations(sslCtx_, tls->clientCAFile.c_str(), nullptr) == 1,
          "client CA");
    // Present the certificate file as it is, as the Docker daemon does: without this OpenSSL
    // would add the client CA from the store above whenever it issued the server certificate.
    SSL_CTX_set_mode(sslCtx_, SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_max_proto_version(sslCtx_, tls->maxVersion);
    SSL_CTX_set_verify(sslCtx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       rejectAsBadCertificate);
    // This callback runs early in the handshake, so the client's offer is recorded even when the
    // handshake fails later.
    SSL_CTX_set_client_hello_cb(sslCtx_, onClientHello, this);
  }
  // Must stay last: the new threads read listenFd_ and sslCtx_ without a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

int FakeDaemon::onClientHello(SSL* ssl, int*, void* arg) {
  auto* self = static_cast<FakeDaemon*>(arg);
  const unsigned char* data = nullptr;
  std::vector<uint16_t> ciphers, versions;
  const size_t n = SSL_client_hello_get0_ciphers(ssl, &data);
  // Each suite is two bytes, high byte first: 0x13 0x01 becomes 0x1301.
  for (size_t i = 0; i + 1 < n; i += 2)
    ciphers.push_back(static_cast<uint16_t>(data[i] << 8 | data[i + 1]));
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) == 1 && len > 0) {
    // The first byte gives the list's length in bytes, and two-byte versions follow: 04 03 04 03
    // 03 yields 0x0304 and 0x0303. The check against len keeps a wrong length byte from leading
    // past the extension.
    for (size_t i = 1; i + 1 < len && i < 1u + data[0]; i += 2) {
      versions.push_back(static_cast<uint16_t>(data[i] << 8 | data[i + 1]));
    }
  }
  // Replaces both lists together, so a hello without supported_versions leaves versions_ empty
  // instead of keeping an earlier connection's.
  std::lock_guard<std::mutex> lock(self->mu_);
  self->ciphers_ = std::move(ciphers);
  self->versions_ = std::move(versions);
  return SSL_CLIENT_HELLO_SUCCESS;
}

void FakeDaemon::acceptLoop() {
  for (;;) {
    // Blocks without holding mu_, which Stop() needs in order to shut the listening socket down
    // and end this call.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 0 || stopping_) {
      // A connection accepted while Stop() runs isn't in connFds_, so it has to be closed here.
      if (fd >= 0) ::close(fd);
      return;
    }
    const int number = ++connections_;
    // The descriptor and thread are registered under the same lock as the stopping_ check, so
    // Stop() can't miss a connection that is being served.
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeDaemon::serve(int fd, int number) {
  SSL* ssl = nullptr;
  if (sslCtx_) {
    ssl = SSL_new(sslCtx_);
    SSL_set_fd(ssl, fd);
    // The handshake runs on the connection's own thread, so a slow or failing client doesn't hold
    // up accepting others.
    if (SSL_accept(ssl) != 1) {
      // Plain HTTP gets a TLS alert, as from servers that don't answer it in HTTP.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST) {
        static constexpr char kUnexpectedMessage[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x0a};
        (void)!::send(fd, kUnexpectedMessage, sizeof kUnexpectedMessage, MSG_NOSIGNAL);
      }
      ERR_clear_error();
      Conn(fd, ssl).finish();
      return;
    }
  }
  Conn conn(fd, ssl);
  std::string buffered;
  for (;;) {
    RecordedRequest req;
    if (!readRequest(conn, buffered, req)) return;
    req.connection = number;
    Reply reply;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Recorded before the handler runs, so WaitForRequests() can return while the answer is
      // still being prepared or held back.
      requests_.push_back(req);
      cv_.notify_all();
      Handler h = handler_;
      // The handler runs on a copy and without the lock: it may call the daemon's own methods, and
      // DefaultReply() locks mu_ itself, which would deadlock here.
      lock.unlock();
      reply = h ? h(req) : DefaultReply(req);
      lock.lock();
      if (reply.hang) {
        cv_.wait(lock, [this] { return released_ || stopping_; });
        if (stopping_) return;
      }
    }
    if (reply.raw) {
      conn.write(*reply.raw);
      conn.finish();
      return;
    }
    if (reply.stream) {
      auto stopping = [this] {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
      };
      if (!serveStream(conn, fd, reply, stopping)) return;
      continue;
    }
    if (!conn.write(render(reply, req.method == "HEAD"))) return;
    if (lower(req.Header("Connection")) == "close") {
      conn.finish();
      return;
    }
  }
}

Reply FakeDaemon::DefaultReply(const RecordedRequest& req) const {
  // The size check keeps the subtraction from wrapping on short paths. Both "/_ping" and
  // "/v1.51/_ping" match.
  if (req.path.size() >= 6 && req.path.substr(req.path.size() - 6) == "/_ping") {
    Reply r = Reply::Text(200, "OK");
    std::lock_guard<std::mutex> lock(mu_);
    if (!apiVersion_.empty()) r.headers.emplace_back("Api-Version", apiVersion_);
    return r;
  }
  return Reply::JSON(404, R"({"message":"page not found"})");
}

void FakeDaemon::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeDaemon::SetAPIVersion(std::string version) {
  std::lock_guard<std::mutex> lock(mu_);
  apiVersion_ = std::move(version);
}

std::vector<RecordedRequest> FakeDaemon::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeDaemon::APIRequests() const {
  std::vector<RecordedRequest> out;
  // Requests() takes the lock and returns a copy, so this method must not lock mu_ itself.
  for (auto& r : Requests()) {
    if (r.path.size() < 6 || r.path.substr(r.path.size() - 6) != "/_ping") out.push_back(r);
  }
  return out;
}

int FakeDaemon::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

bool FakeDaemon::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts all recorded requests, pings included, and returns at once if enough have already come.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeDaemon::ReleaseHung() {
  std::lock_guard<std::mutex> lock(mu_);
  // Stays set, so hanging replies produced after this call are sent without waiting.
  released_ = true;
  cv_.notify_all();
}

std::vector<uint16_t> FakeDaemon::OfferedCiphers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ciphers_;
}

std::vector<uint16_t> FakeDaemon::OfferedVersions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return versions_;
}

// Must not be called from a handler: handlers run on connection threads, and the thread would then
// try to join itself.
void FakeDaemon::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Makes a second call harmless, such as the destructor's after an explicit Stop().
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // Shutdown wakes threads blocked on these sockets but keeps the descriptor numbers reserved;
    // closing now could let a number be reused while a thread still uses it.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, which acceptLoop() may need to finish. Afterwards no connection
  // thread can be added.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out so that the joins happen unlocked, since serve() takes mu_ too.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : connFds_) ::close(fd);
  ::close(listenFd_);
  if (sslCtx_) SSL_CTX_free(sslCtx_);
  sslCtx_ = nullptr;
}

FakeDaemon::~FakeDaemon() { Stop(); }

EnvLookup Env(std::map<std::string, std::string> vars) {
  // The lookup owns its copy of the map. An unset variable gives "", the same as one set to an
  // empty string.
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "docker_test.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer.
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  check(out.good(), "write file");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  check(in.good(), "read file");
  // Stream buffer iterators copy the bytes unformatted, white space included; an empty file gives
  // "".
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace corvane::docker::testing
