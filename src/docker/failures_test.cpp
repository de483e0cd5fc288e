// The causes that failed requests give, row by row.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "docker/client_fixture_test.h"
#include "docker/transport.h"

namespace corvane::docker::testing {
namespace {

// Drives a client against a fake daemon that answers badly, refuses, is gone or stays silent, and
// compares the exact text of the resulting error. The tests ask for the PID of container "x";
// Cause() then strips the operation's prefix, so the expectations hold only the reason. CauseFor()
// adds the step before that, giving the daemon one fixed reply. Where DOCKER_API_VERSION is set,
// no version probe is sent, so the inspection is the first request the daemon sees and its path is
// the one URL() builds.
class FailuresTest : public UnixDaemonTest {
 protected:
  // The cause that GetContainerPID("x") gives when the daemon answers with `reply`.
  std::string CauseFor(Reply reply) {
    // The handler keeps its own copy of the reply, since it stays installed after this call
    // returns. Each call replaces the previous handler.
    daemon->SetHandler([reply](const RecordedRequest&) { return reply; });
    // A new client for each reply, so no connection left by an earlier row is reused.
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    return Cause(c->GetContainerPID(bg, "x"));
  }
  static std::string Cause(const Result<int64_t>& r) {
    if (r.ok()) return "<success>";
    // The prefix names container "x", so a call for another container would come back as
    // "<unwrapped>".
    const std::string prefix = "failed to inspect container x: ";
    const std::string& t = r.error().text();
    // Searching backwards from position 0 can match only at the start, so a prefix further inside
    // the text does not count. A missing prefix is marked, which makes the comparison fail with
    // the whole text visible.
    return t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : "<unwrapped> " + t;
  }
  std::string URL() const { return URLBase() + "/v1.51/containers/x/json"; }
};

TEST_F(FailuresTest, ErrorAnswers) {
  Reply customReason = Reply::JSON(500, "{}");
  // A JSON answer is described by the standard phrase for its code, so this reason must not appear
  // in the expected text.
  customReason.reason = "Something Else";
  Reply emptyCustomReason;
  emptyCustomReason.status = 404;
  // With an empty body the reason is quoted as it was sent, unlike in the JSON case: "404 Gone
  // Fishing".
  emptyCustomReason.reason = "Gone Fishing";
  Reply charset = Reply::JSON(400, R"({"message":"x"})");
  // Replaces the whole header list, leaving one Content-Type. Its parameter stops it from
  // equalling "application/json", so the body is quoted undecoded.
  charset.headers = {{"Content-Type", "application/json; charset=utf-8"}};

  // The two size rows mark the boundary: a body of exactly 1048576 bytes is reported by its size,
  // one of 1048575 bytes is quoted in full.
  struct Row {
    const char* what;
    Reply reply;
    std::string want;
  } rows[] = {
      {"JSON message, trimmed", Reply::JSON(404, R"({"message":" No such container: x\n"})"),
       "Error response from daemon: No such container: x"},
      {"JSON without message", Reply::JSON(500, R"({"other":1})"),
       "Error response from daemon: API returned a 500 (Internal Server Error) but provided no "
       "error-message"},
      {"JSON with empty message, standard phrase whatever the status line", customReason,
       "Error response from daemon: API returned a 500 (Internal Server Error) but provided no "
       "error-message"},
      {"JSON null", Reply::JSON(409, "null"),
       "Error response from daemon: API returned a 409 (Conflict) but provided no error-message"},
      {"not JSON", Reply::JSON(500, "not json"),
       "Error reading JSON: parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'no'"},
      {"message of another type", Reply::JSON(500, R"({"message":5})"),
       "Error reading JSON: json: cannot unmarshal number 5 into ErrorResponse.message of type "
       "string"},
      {"other content type", Reply::Text(400, "  bad parameter\n"),
       "Error response from daemon: bad parameter"},
      {"JSON with parameters is another type", charset,
       R"(Error response from daemon: {"message":"x"})"},
      {"empty body", Reply::JSON(404, ""),
       "request returned 404 Not Found for API route and version " + URL() +
           ", check if the server supports the requested API version"},
      {"empty body, status line as sent", emptyCustomReason,
       "request returned 404 Gone Fishing for API route and version " + URL() +
           ", check if the server supports the requested API version"},
      {"1 MiB body", Reply::Text(500, std::string(kErrorBodyLimit, 'a')),
       "request returned 500 Internal Server Error with a message (> 1048576 bytes) for API "
       "route and version " +
           URL() + ", check if the server supports the requested API version"},
      {"just under 1 MiB", Reply::Text(500, std::string(kErrorBodyLimit - 1, 'a')),
       "Error response from daemon: " + std::string(kErrorBodyLimit - 1, 'a')},
      {"success that doesn't decode", Reply::JSON(200, "{"),
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      {"a 3xx is success", Reply::JSON(302, R"({"Name":"/x","State":{"Running":true,"Pid":7}})"),
       "<success>"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(CauseFor(r.reply), r.want);
  }
}

TEST_F(FailuresTest, LargeErrorBodyIsDrainedAndTheConnectionKept) {
  // The first request gets an error body of three times the limit, the second a success.
  int calls = 0;
  daemon->SetHandler([&](const RecordedRequest&) {
    return ++calls == 1 ? Reply::Text(500, std::string(3 * kErrorBodyLimit, 'a'))
                        : Reply::JSON(200, R"({"Name":"/x","State":{"Running":true,"Pid":7}})");
  });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  EXPECT_EQ(Cause(c->GetContainerPID(bg, "x")),
            "request returned 500 Internal Server Error with a message (> 1048576 bytes) for "
            "API route and version " +
                URL() + ", check if the server supports the requested API version");
  EXPECT_EQ(Cause(c->GetContainerPID(bg, "x")), "<success>");
  // One connection for both requests shows that the rest of the long body was read off; unread
  // bytes would have made the connection unusable for the next answer.
  EXPECT_EQ(daemon->Connections(), 1);
}

TEST_F(FailuresTest, AnswersThatAreNotHTTP) {
  const std::string tlsHint = ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?";
  struct Row {
    const char* what;
    // A row whose bytes include a zero gives its length explicitly, since a string built from the
    // bare literal would end at that zero.
    std::string raw;
    std::string want;
  } rows[] = {
      {"a TLS alert", std::string("\x15\x03\x01\x00\x02\x02\x46", 7),
       "Get \"" + URL() + "\": Received HTTP/0.9 when not allowed" + tlsHint},
      {"text", "hello\r\n\r\n",
       "Get \"" + URL() + "\": Received HTTP/0.9 when not allowed" + tlsHint},
      {"a broken status line", "HTTP/1.1 abc\r\n\r\n",
       "error during connect: Get \"" + URL() + "\": Unsupported HTTP version in response"},
      {"nothing", "", "error during connect: Get \"" + URL() + "\": Empty reply from server"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(CauseFor(Reply::Raw(r.raw)), r.want);
  }
}

TEST_F(FailuresTest, DaemonSocketMissing) {
  daemon->Stop();
  // Stopping the daemon leaves the socket file behind, so it is removed here to make the path
  // itself missing.
  std::filesystem::remove(SocketPath());
  // No version is fixed here, so the failure must read the same when a version still has to be
  // negotiated.
  auto c = MakeClient();
  auto want =
      "Cannot connect to the Docker daemon at " + Host() + ". Is the docker daemon running?";
  EXPECT_EQ(Cause(c->GetContainerPID(bg, "x")), want);
  // The network is looked up before any create, so the same cause appears behind the list
  // operation's prefix.
  Status st =
      c->EnsureNetwork(bg, config::NetworkConfig{"web", "10.0.1.0/24", "10.0.1.1"}).status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "failed to list networks: " + want);
}

TEST_F(FailuresTest, NobodyListensOnTheSocket) {
  daemon->Stop();  // the socket file stays, nobody accepts: ECONNREFUSED
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  EXPECT_EQ(Cause(c->GetContainerPID(bg, "x")),
            "Cannot connect to the Docker daemon at " + Host() + ". Is the docker daemon running?");
}

TEST_F(FailuresTest, DefaultSocket) {
  if (std::filesystem::exists("/var/run/docker.sock")) {
    GTEST_SKIP() << "/var/run/docker.sock exists; this test needs it absent";
  }
  auto c = Client::NewClient(Env({}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Cause(c.value()->GetContainerPID(bg, "x")),
            "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
            "daemon running?");
}

TEST_F(FailuresTest, TCPConnectionRefused) {
  int port;
  {
    auto closed = FakeDaemon::OnTCP();
    // Read while the daemon still exists; the end of the block destroys it.
    port = closed->port();
  }  // stopped: the port refuses
  const std::string host = "tcp://127.0.0.1:" + std::to_string(port);
  auto c = Client::NewClient(Env({{"DOCKER_HOST", host}, {"DOCKER_API_VERSION", "1.51"}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Cause(c.value()->GetContainerPID(bg, "x")),
            "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
}

TEST_F(FailuresTest, PermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  // A socket that only root may connect to, and the request made as nobody in a child.
  daemon->Stop();
  std::filesystem::remove(SocketPath());
  daemon = FakeDaemon::OnUnixSocket(SocketPath());
  // Others may enter the directory, so the refusal comes from the socket's own mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(SocketPath().c_str(), 0700), 0);
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  // The child sends its result through a pipe, because a failed expectation there would not count
  // in the parent.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // The group changes first: once the user is no longer root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string cause = Cause(c->GetContainerPID(Context::Background(), "x"));
    (void)!write(fds[1], cause.data(), cause.size());
    // Leaves without running destructors, which would otherwise remove the directory and socket
    // the parent still uses.
    _exit(0);
  }
  // While the parent held this end open, the read loop below would never see the end of the data.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "permission denied while trying to connect to the Docker daemon socket at " +
                     Host() + ": Get \"" + URL() + "\": dial unix " + SocketPath() +
                     ": connect: permission denied");
  EXPECT_TRUE(daemon->Requests().empty());
}

TEST_F(FailuresTest, EndedContexts) {
  daemon->SetHandler([](const RecordedRequest&) { return Reply::Hang(Reply{}); });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});

  const Context deadline = Context::WithTimeout(bg, std::chrono::milliseconds(200));
  EXPECT_EQ(Cause(c->GetContainerPID(deadline, "x")),
            "Get \"" + URL() + "\": context deadline exceeded");

  // The deadline is an hour away, so only Cancel() can end this request.
  const Context cancelled = Context::WithTimeout(bg, std::chrono::hours(1));
  std::thread canceller([&] {
    // The request that ran into its deadline was the first, so a count of two means the one to
    // cancel has arrived.
    daemon->WaitForRequests(2, std::chrono::seconds(5));
    cancelled.Cancel();
  });
  EXPECT_EQ(Cause(c->GetContainerPID(cancelled, "x")), "Get \"" + URL() + "\": context canceled");
  canceller.join();

  // Counted before the third call, which uses the context already cancelled.
  const size_t sent = daemon->Requests().size();
  EXPECT_EQ(Cause(c->GetContainerPID(cancelled, "x")), "Get \"" + URL() + "\": context canceled");
  EXPECT_EQ(daemon->Requests().size(), sent) << "an ended context sends nothing";
  daemon->ReleaseHung();
}

}  // namespace
}  // namespace corvane::docker::testing
