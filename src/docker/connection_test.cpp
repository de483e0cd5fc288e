// Connections: keep-alive reuse, Close() while a request runs, proxies.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "docker/client_fixture_test.h"
#include "docker/events.h"
#include "docker/url.h"

namespace corvane::docker::testing {
namespace {

const Reply kRunning = Reply::JSON(200, R"({"State":{"Running":true,"Pid":1}})");

class ConnectionTest : public UnixDaemonTest {
 protected:
  void SetUp() override {
    UnixDaemonTest::SetUp();
    daemon->SetHandler([this](const RecordedRequest& r) {
      return r.path.ends_with("/json") ? Named(r, kRunning) : daemon->DefaultReply(r);
    });
  }
};

TEST_F(ConnectionTest, RequestsShareOneConnection) {
  auto c = MakeClient();
  ASSERT_TRUE(c->GetContainerPID(bg, "x").ok());
  ASSERT_TRUE(c->GetContainerPID(bg, "y").ok());
  EXPECT_EQ(daemon->Requests().size(), 3u);  // the probe and two inspections
  EXPECT_EQ(daemon->Connections(), 1);
}

TEST_F(ConnectionTest, CloseReleasesIdleConnections) {
  auto c = MakeClient();
  ASSERT_TRUE(c->GetContainerPID(bg, "x").ok());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->Close().ok());
  ASSERT_TRUE(c->GetContainerPID(bg, "y").ok());
  EXPECT_EQ(daemon->Connections(), 2) << "the request after Close() opens a new connection";
  auto reqs = daemon->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].connection, 2);
}

TEST_F(ConnectionTest, CloseDuringARequestLetsItComplete) {
  daemon->SetHandler([](const RecordedRequest& r) { return Reply::Hang(Named(r, kRunning)); });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});

  auto inFlight = std::async(std::launch::async, [&] { return c->GetContainerPID(bg, "x"); });
  // Whatever assertion fails below, the answer is let go before the future's end waits for it.
  struct Release {
    FakeDaemon& d;
    ~Release() { d.ReleaseHung(); }
  } release{*daemon};
  ASSERT_TRUE(daemon->WaitForRequests(1, std::chrono::seconds(5)));
  // Close() must return while the request waits for its answer; were it to wait for the
  // request, the release after the time limit keeps this a failure instead of a hang.
  auto closing = std::async(std::launch::async, [&] { return c->Close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Close() waits for the request in flight";
  daemon->ReleaseHung();
  EXPECT_TRUE(closing.get().ok());
  auto pid = inFlight.get();
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(pid.value(), 1);
  // The connection of the request that was in flight is kept for the next one.
  ASSERT_TRUE(c->GetContainerPID(bg, "y").ok());
  EXPECT_EQ(daemon->Connections(), 1);
}

TEST_F(ConnectionTest, RedirectsAreNotFollowed) {
  daemon->SetHandler([](const RecordedRequest&) {
    Reply r = Reply::JSON(302, R"({"Name":"/x","State":{"Running":true,"Pid":3}})");
    r.headers.emplace_back("Location", "/v1.51/containers/elsewhere/json");
    return r;
  });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  auto pid = c->GetContainerPID(bg, "x");
  ASSERT_TRUE(pid.ok()) << "a 3xx answer is success";
  EXPECT_EQ(pid.value(), 3);
  ASSERT_EQ(daemon->Requests().size(), 1u);
}

// A fake proxy: it records what it is asked and answers as the daemon would.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy = FakeDaemon::OnTCP();
    proxy->SetHandler([](const RecordedRequest& r) { return Named(r, kRunning); });
  }
  std::string ProxyAddr() const { return "127.0.0.1:" + std::to_string(proxy->port()); }
  std::unique_ptr<FakeDaemon> proxy;
  const Context bg = Context::Background();
};

TEST_F(ProxyTest, TCPEndpointGoesThroughTheProxy) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    proxy = FakeDaemon::OnTCP();
    proxy->SetHandler([](const RecordedRequest& r) { return Named(r, kRunning); });
    // docker.invalid is never resolved here: the proxy is asked for it.
    auto c = Client::NewClient(Env({{"DOCKER_HOST", "tcp://docker.invalid:2375"},
                                    {"DOCKER_API_VERSION", "1.41"},
                                    {var, ProxyAddr()}}));
    ASSERT_TRUE(c.ok());
    auto pid = c.value()->GetContainerPID(bg, "x");
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    auto reqs = proxy->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "http://docker.invalid:2375/v1.41/containers/x/json");
  }
}

// The event stream through the proxy: the subscription is asked of the proxy, its events come
// as the proxy passes them on, and the end of the proxy's answer ends the stream.
TEST_F(ProxyTest, TheEventStreamGoesThroughTheProxy) {
  auto stream = std::make_shared<ChunkedStream>();
  proxy->SetHandler([stream](const RecordedRequest& r) {
    return r.path.ends_with("/events") ? Reply::Stream(stream) : Reply::JSON(404, "{}");
  });
  auto c = Client::NewClient(Env({{"DOCKER_HOST", "tcp://docker.invalid:2375"},
                                  {"DOCKER_API_VERSION", "1.41"},
                                  {"HTTP_PROXY", ProxyAddr()}}));
  ASSERT_TRUE(c.ok());
  std::thread engine([&] {
    if (!stream->WaitOpened(std::chrono::seconds(10))) return;
    // One event cut in two pieces, then one whole, then the end of the answer.
    stream->Send(R"({"Type":"network","Action":"create","Actor":{"ID":"n1",)");
    stream->Send(R"("Attributes":{"name":"app-net"}}})"
                 "\n");
    stream->Send(R"({"Type":"container","Action":"start","Actor":{"ID":"c1",)"
                 R"("Attributes":{"name":"web-1"}}})"
                 "\n");
    stream->End();
  });
  int opened = 0;
  std::vector<std::string> got;
  Status st = c.value()->FollowEvents(
      bg, [&] { ++opened; },
      [&](const Event& ev) { got.push_back(ev.type + " " + ev.action + " " + ev.name); });
  engine.join();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"network create app-net", "container start web-1"}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to follow container events: the Docker daemon ended the stream");
  auto reqs = proxy->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "http://docker.invalid:2375/v1.41/events?filters=" + QueryEscape(EventFilter()));
}

TEST_F(ProxyTest, LoopbackAndUnixSocketsGoDirect) {
  auto daemon = FakeDaemon::OnTCP();
  daemon->SetHandler([](const RecordedRequest& r) { return Named(r, kRunning); });
  auto c =
      Client::NewClient(Env({{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(daemon->port())},
                             {"DOCKER_API_VERSION", "1.41"},
                             {"HTTP_PROXY", ProxyAddr()}}));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.value()->GetContainerPID(bg, "x").ok());

  TempDir dir;
  auto unixDaemon = FakeDaemon::OnUnixSocket(dir.File("docker.sock"));
  unixDaemon->SetHandler([](const RecordedRequest& r) { return Named(r, kRunning); });
  c = Client::NewClient(Env({{"DOCKER_HOST", "unix://" + dir.File("docker.sock")},
                             {"DOCKER_API_VERSION", "1.41"},
                             {"HTTP_PROXY", ProxyAddr()}}));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.value()->GetContainerPID(bg, "x").ok());

  EXPECT_EQ(daemon->Requests().size(), 1u);
  EXPECT_EQ(unixDaemon->Requests().size(), 1u);
  EXPECT_TRUE(proxy->Requests().empty());
}

TEST_F(ProxyTest, LibcurlDoesNotReadTheEnvironmentItself) {
  // With no proxy named to the client, libcurl must not pick up http_proxy by itself.
  int closedPort;
  {
    auto closed = FakeDaemon::OnTCP();
    closedPort = closed->port();
  }
  const std::string proxyURL = "http://" + ProxyAddr();
  // Removed again on every way out, so that no later test in this process sees it.
  struct Unset {
    ~Unset() { unsetenv("http_proxy"); }
  } unset;
  ASSERT_EQ(setenv("http_proxy", proxyURL.c_str(), 1), 0);
  auto c = Client::NewClient(Env({{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(closedPort)},
                                  {"DOCKER_API_VERSION", "1.41"}}));
  ASSERT_TRUE(c.ok());
  auto pid = c.value()->GetContainerPID(bg, "x");
  EXPECT_FALSE(pid.ok());
  EXPECT_TRUE(proxy->Requests().empty());
}

}  // namespace
}  // namespace corvane::docker::testing
