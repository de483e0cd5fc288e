// The sorting of transport failures, with failures made up where a real one is hard to cause
// (a connect that times out, a remote host that can't be reached).

#include "docker/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvane::docker {
namespace {

RequestInfo TCPInfo(bool https) {
  RequestInfo info;
  info.method = "POST";
  info.displayURL =
      std::string(https ? "https" : "http") + "://10.0.0.5:2376/v1.51/networks/create";
  info.https = https;
  info.addr = "10.0.0.5:2376";
  info.host = "tcp://10.0.0.5:2376";
  return info;
}

// Compares whole texts, so a failure that lands in the wrong branch of TransportError shows up, as
// does a change of wording.
TEST(TransportErrorTest, SortedInTheirOrder) {
  // The quotes belong to the constant because DescribeRequest puts them around the URL.
  const std::string url = "\"http://10.0.0.5:2376/v1.51/networks/create\"";
  const std::string surl = "\"https://10.0.0.5:2376/v1.51/networks/create\"";
  const std::string down =
      "Cannot connect to the Docker daemon at tcp://10.0.0.5:2376. Is the docker daemon running?";
  // Used by two rows, one over HTTPS and one over plain HTTP, to show that the scheme decides
  // whether the certificate hint appears.
  const std::string badCert =
      "OpenSSL/3.0: error:0A000412:SSL routines::sslv3 alert bad certificate";
  // The initialisers of `f` are, in order, the curl code, the errno, the detail and the context's
  // error. The "connect timed out" and "deadline" rows share the same curl code, and only the last
  // field sends them to different texts.
  struct Row {
    const char* what;
    bool https;
    TransportFailure f;
    std::string want;
  } rows[] = {
      {"connect timed out",
       false,
       {CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 10001 milliseconds", ""},
       down},
      {"refused", false, {CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect", ""}, down},
      {"no route",
       false,
       {CURLE_COULDNT_CONNECT, EHOSTUNREACH, "Failed to connect", ""},
       "error during connect: Post " + url + ": dial tcp 10.0.0.5:2376: connect: no route to host"},
      {"permission",
       false,
       {CURLE_COULDNT_CONNECT, EACCES, "Failed to connect", ""},
       "permission denied while trying to connect to the Docker daemon socket at "
       "tcp://10.0.0.5:2376: Post " +
           url + ": dial tcp 10.0.0.5:2376: connect: permission denied"},
      {"deadline",
       false,
       {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out", "context deadline exceeded"},
       "Post " + url + ": context deadline exceeded"},
      {"bad certificate",
       true,
       {CURLE_SSL_CONNECT_ERROR, 0, badCert, ""},
       "the server probably has client authentication (--tlsverify) enabled; check your TLS "
       "client certification settings: Post " +
           surl + ": " + badCert},
      {"bad certificate hint is for HTTPS only",
       false,
       {CURLE_RECV_ERROR, 0, badCert, ""},
       "error during connect: Post " + url + ": " + badCert},
      {"not HTTP",
       false,
       {CURLE_UNSUPPORTED_PROTOCOL, 0, "Received HTTP/0.9 when not allowed", ""},
       "Post " + url +
           ": Received HTTP/0.9 when not allowed.\n* Are you trying to connect to a "
           "TLS-enabled daemon without TLS?"},
      {"weird reply",
       false,
       {CURLE_WEIRD_SERVER_REPLY, 0, "Weird server reply", ""},
       "Post " + url +
           ": Weird server reply.\n* Are you trying to connect to a TLS-enabled "
           "daemon without TLS?"},
      {"the TLS hint is for plain HTTP only",
       true,
       {CURLE_WEIRD_SERVER_REPLY, 0, "Weird server reply", ""},
       "error during connect: Post " + surl + ": Weird server reply"},
      {"resolver",
       false,
       {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: docker.example", ""},
       "error during connect: Post " + url + ": Could not resolve host: docker.example"},
  };
  // The trace names the row in a failure message, which would otherwise show only the two texts.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(TransportError(r.f, TCPInfo(r.https)).text(), r.want);
  }
}

// Over TCP, ENOENT or EAGAIN would give "error during connect"; here the unixSocket flag alone
// makes them mean a daemon that is down.
TEST(TransportErrorTest, AnyUnixSocketConnectFailureMeansTheDaemonIsDown) {
  RequestInfo info;
  info.method = "GET";
  // The socket path stands where a URL has its host, so its slashes are escaped as %2F. The
  // expected text shows `host` instead, which is not escaped.
  info.displayURL = "http://%2Fvar%2Frun%2Fdocker.sock/v1.51/containers/x/json";
  info.unixSocket = true;
  info.addr = "/var/run/docker.sock";
  info.host = "unix:///var/run/docker.sock";
  // EACCES and EPERM are left out because TransportError sorts them earlier, as refused
  // permission.
  for (int err : {ENOENT, ECONNREFUSED, ENOTSOCK, EAGAIN}) {
    SCOPED_TRACE(err);
    EXPECT_EQ(TransportError({CURLE_COULDNT_CONNECT, err, "Failed to connect", ""}, info).text(),
              "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
              "daemon running?");
  }
}

TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(409), "Conflict");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  // 599 is not in the table, so it checks the empty default.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace corvane::docker
