#pragma once

// A small HTTP/1.1 server standing in for the Docker daemon in tests: it listens on a Unix
// socket or on 127.0.0.1 (optionally with TLS), serves each connection on a thread of its own
// with keep-alive, records every request and answers from a script.

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "docker/env.h"

namespace corvane::docker::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // after "?", "" when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection it came on, from 1

  // The first header of that name (ignoring case), "" when none.
  std::string Header(std::string_view name) const;
};

// A chunked answer that stays open until the test ends it: what Send() queues goes out as one
// chunk each; Drop() cuts the connection without the closing chunk, End() closes the answer.
class ChunkedStream {
 public:
  void Send(std::string chunk);
  void Drop();
  void End();
  // Whether the fake has sent the answer's headers (the subscription was accepted).
  bool WaitOpened(std::chrono::milliseconds timeout) const;

  // For the fake: the next thing to do; blocks until there is one or `stopping` says so.
  enum class Step { kChunk, kDrop, kEnd };
  Step Next(std::string& chunk, const std::function<bool()>& stopping);
  void MarkOpened();
  void Wake();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> queued_;
  bool dropped_ = false, ended_ = false, opened_ = false;
};

struct Reply {
  int status = 200;
  std::string reason;  // "" gives the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> raw;         // these bytes instead of an HTTP answer, then the end
  bool hang = false;                      // answer only after ReleaseHung() (or never, on Stop())
  std::shared_ptr<ChunkedStream> stream;  // set: a chunked answer fed by the test

  static Reply JSON(int status, std::string body);
  static Reply Text(int status, std::string body);
  static Reply Raw(std::string bytes);
  static Reply Hang(Reply then);
  static Reply Stream(std::shared_ptr<ChunkedStream> stream);
};

// `reply` as the Engine answers an inspection (GET .../containers/NAME/json): its JSON object
// with "Name" set to "/NAME" first, as a real Engine names the container it found. Any other
// request's reply is returned as it is.
Reply Named(const RecordedRequest& r, Reply reply);

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeDaemon {
 public:
  struct TLSSetup {
    std::string certFile, keyFile;  // the server's; certFile is sent as it is (leaf first)
    std::string clientCAFile;       // client certificates must chain to this
    int maxVersion = TLS1_3_VERSION;
  };

  static std::unique_ptr<FakeDaemon> OnUnixSocket(const std::string& path);
  static std::unique_ptr<FakeDaemon> OnTCP(std::optional<TLSSetup> tls = std::nullopt);
  ~FakeDaemon();

  // Default: the ping paths answer 200 with "Api-Version" set to APIVersion(); everything
  // else 404 with a JSON message.
  void SetHandler(Handler handler);
  void SetAPIVersion(std::string version);  // "" sends no Api-Version header
  Reply DefaultReply(const RecordedRequest& req) const;

  std::vector<RecordedRequest> Requests() const;
  // The requests other than the version probe.
  std::vector<RecordedRequest> APIRequests() const;
  int Connections() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  void ReleaseHung();
  void Stop();

  int port() const { return port_; }
  // What the latest TLS ClientHello offered: cipher suite ids and supported_versions.
  std::vector<uint16_t> OfferedCiphers() const;
  std::vector<uint16_t> OfferedVersions() const;

 private:
  FakeDaemon() = default;
  void start(int listenFd, std::optional<TLSSetup> tls);
  void acceptLoop();
  void serve(int fd, int number);
  static int onClientHello(SSL* ssl, int* alert, void* arg);

  int listenFd_ = -1;
  int port_ = 0;
  SSL_CTX* sslCtx_ = nullptr;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  Handler handler_;
  std::string apiVersion_ = "1.51";
  std::vector<RecordedRequest> requests_;
  std::vector<int> connFds_;
  std::vector<std::thread> connThreads_;
  int connections_ = 0;
  std::vector<uint16_t> ciphers_, versions_;
};

// An environment made of the given variables alone.
EnvLookup Env(std::map<std::string, std::string> vars);

// A temporary directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);

}  // namespace corvane::docker::testing
