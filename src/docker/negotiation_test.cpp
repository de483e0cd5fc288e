// Negotiation of the API version with the daemon's version probe.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

// An inspection that passes GetContainerPID, which refuses a container that is not running. With
// this answer a test that fails points at the version in the path and not at the container's
// state.
const Reply kRunning = Reply::JSON(200, R"({"State":{"Running":true,"Pid":1}})");

class NegotiationTest : public UnixDaemonTest {
 protected:
  void SetUp() override {
    UnixDaemonTest::SetUp();
    ServeInspect();
  }
  void ServeInspect() {
    daemon->SetHandler([this](const RecordedRequest& r) {
      return r.path.ends_with("/json") ? Named(r, kRunning) : daemon->DefaultReply(r);
    });
  }
  // method and target of every request
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : daemon->Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  using Lines = std::vector<std::string>;
};

// The lower of the two versions is used. "1.99" leaves the client at its own 1.51, and "" stands
// for a daemon that names no version, which counts as 1.24. "1.9" is below "1.51" because the
// parts compare as numbers, 9 < 51; compared as text it would be the higher one.
TEST_F(NegotiationTest, DaemonVersionRulesWhenLower) {
  struct Row {
    const char* daemonVersion;
    const char* want;
  } rows[] = {{"1.43", "1.43"}, {"1.99", "1.51"}, {"1.51", "1.51"}, {"", "1.24"}, {"1.9", "1.9"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.daemonVersion);
    // A new daemon for each row starts with an empty request record, so Sent() holds this row's
    // requests alone.
    daemon = FakeDaemon::OnTCP();
    ServeInspect();
    daemon->SetAPIVersion(r.daemonVersion);
    auto c = Client::NewClient(
        Env({{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(daemon->port())}}));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.value()->GetContainerPID(bg, "x").ok());
    // The second request shows that the outcome is kept: negotiate() returns early once
    // negotiated_ is set, so the list below has one probe and two inspections.
    ASSERT_TRUE(c.value()->GetContainerPID(bg, "y").ok());
    const std::string v = r.want;
    EXPECT_EQ(Sent(), (Lines{"HEAD /_ping", "GET /v" + v + "/containers/x/json",
                             "GET /v" + v + "/containers/y/json"}));
    EXPECT_EQ(c.value()->APIVersion(), v);
  }
}

TEST_F(NegotiationTest, EmptyHeaderCountsAsMissing) {
  daemon->SetHandler([this](const RecordedRequest& r) {
    if (r.path == "/_ping") {
      Reply p = Reply::Text(200, "OK");
      p.headers.emplace_back("Api-Version", "");
      return p;
    }
    return Named(r, kRunning);
  });
  auto c = MakeClient();
  ASSERT_TRUE(c->GetContainerPID(bg, "x").ok());
  EXPECT_EQ(Sent(), (Lines{"HEAD /_ping", "GET /v1.24/containers/x/json"}));
}

TEST_F(NegotiationTest, HeadNotAnsweredThenGet) {
  daemon->SetHandler([this](const RecordedRequest& r) {
    if (r.path == "/_ping" && r.method == "HEAD") return Reply::JSON(404, "");
    if (r.path == "/_ping") {
      Reply p = Reply::Text(200, "OK");
      p.headers.emplace_back("Api-Version", "1.45");
      return p;
    }
    return Named(r, kRunning);
  });
  auto c = MakeClient();
  ASSERT_TRUE(c->GetContainerPID(bg, "x").ok());
  EXPECT_EQ(Sent(), (Lines{"HEAD /_ping", "GET /_ping", "GET /v1.45/containers/x/json"}));
}

TEST_F(NegotiationTest, FailedProbeIsForgotten) {
  int pings = 0;
  daemon->SetHandler([&](const RecordedRequest& r) {
    if (r.path == "/_ping") {
      if (++pings <= 2) return Reply::JSON(500, "");  // used as it is: no GET follows
      Reply p = Reply::Text(200, "OK");
      p.headers.emplace_back("Api-Version", "1.43");
      return p;
    }
    if (r.path.ends_with("/networks")) return Reply::JSON(200, "[]");
    return Reply::JSON(201, R"({"Id":"1"})");
  });
  auto c = MakeClient();
  const config::NetworkConfig net{"web", "10.0.1.0/24", "10.0.1.1"};

  // The list goes on at 1.51 after the failed probe; the create fails with the probe's error.
  Status st = c->EnsureNetwork(bg, net).status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to create network web: request returned 500 Internal Server "
            "Error for API route and version " +
                URLBase() + "/_ping, check if the server supports the requested API version");
  EXPECT_EQ(c->APIVersion(), "1.51");

  ASSERT_TRUE(c->EnsureNetwork(bg, net).ok());
  EXPECT_EQ(Sent(), (Lines{"HEAD /_ping",
                           "GET /v1.51/networks?filters=%7B%22name%22%3A%7B%22web%22%3Atrue%7D%7D",
                           "HEAD /_ping",  // the create's own attempt
                           "HEAD /_ping",  // tried again by the next request
                           "GET /v1.43/networks?filters=%7B%22name%22%3A%7B%22web%22%3Atrue%7D%7D",
                           "POST /v1.43/networks/create"}));
}

TEST_F(NegotiationTest, GetAnswerDecidesWhateverItsStatus) {
  daemon->SetHandler([](const RecordedRequest& r) {
    if (r.method == "HEAD") return Reply::JSON(405, "");
    return Reply::JSON(404, R"({"message":"page not found"})");
  });
  auto c = MakeClient();
  Status st =
      c->EnsureNetwork(bg, config::NetworkConfig{"web", "10.0.1.0/24", "10.0.1.1"}).status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to list networks: Error response from daemon: page not found");
}

// A version from the environment switches negotiation off, so no /_ping appears. Both spellings
// give /v1.41, with the leading "v" written once.
TEST_F(NegotiationTest, FixedVersionSendsNoProbe) {
  for (const char* v : {"1.41", "v1.41"}) {
    SCOPED_TRACE(v);
    daemon = FakeDaemon::OnTCP();
    ServeInspect();
    auto c =
        Client::NewClient(Env({{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(daemon->port())},
                               {"DOCKER_API_VERSION", v}}));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.value()->GetContainerPID(bg, "x").ok());
    EXPECT_EQ(Sent(), (Lines{"GET /v1.41/containers/x/json"}));
  }
}

// Nothing is left once the "v" is taken away, so the version is not fixed and the probe is sent as
// usual.
TEST_F(NegotiationTest, BareVIsNoVersion) {
  auto c = MakeClient({{"DOCKER_API_VERSION", "v"}});
  ASSERT_TRUE(c->GetContainerPID(bg, "x").ok());
  EXPECT_EQ(Sent(), (Lines{"HEAD /_ping", "GET /v1.51/containers/x/json"}));
}

// One client lives through the daemon's absence. The first request fails without settling a
// version, and the next one negotiates 1.43 with the new daemon.
TEST_F(NegotiationTest, DaemonDownThenUp) {
  daemon->Stop();
  // The path must be free for the second daemon to listen on it.
  std::filesystem::remove(SocketPath());
  daemon->SetAPIVersion("1.43");
  auto c = MakeClient();
  EXPECT_FALSE(c->GetContainerPID(bg, "x").ok());

  daemon = FakeDaemon::OnUnixSocket(SocketPath());
  daemon->SetAPIVersion("1.43");
  ServeInspect();
  ASSERT_TRUE(c->GetContainerPID(bg, "x").ok());
  // Only the second daemon's record is read here.
  EXPECT_EQ(Sent(), (Lines{"HEAD /_ping", "GET /v1.43/containers/x/json"}));
}

TEST_F(NegotiationTest, ConcurrentFirstRequestsSendOneProbe) {
  daemon->SetAPIVersion("1.43");
  daemon->SetHandler([this](const RecordedRequest& r) {
    if (r.path == "/_ping") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return r.path.ends_with("/json") ? Named(r, kRunning) : daemon->DefaultReply(r);
  });
  auto c = MakeClient();
  std::thread other([&] { EXPECT_TRUE(c->GetContainerPID(bg, "a").ok()); });
  EXPECT_TRUE(c->GetContainerPID(bg, "b").ok());
  other.join();
  int probes = 0;
  for (const auto& r : daemon->Requests()) {
    if (r.path == "/_ping") {
      ++probes;
    } else {
      EXPECT_TRUE(r.path.starts_with("/v1.43/")) << r.path;
    }
  }
  EXPECT_EQ(probes, 1);
}

// The three spellings clean up to the same /docker: a trailing slash, a double slash and a "."
// segment disappear. The prefix stands before the version, and before the probe, which has no
// version.
TEST_F(NegotiationTest, PathPrefixComesFirst) {
  for (const char* prefix : {"/docker", "/docker/", "//docker/./"}) {
    SCOPED_TRACE(prefix);
    daemon = FakeDaemon::OnTCP();
    ServeInspect();
    auto c = Client::NewClient(
        Env({{"DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(daemon->port()) + prefix}}));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.value()->GetContainerPID(bg, "x").ok());
    EXPECT_EQ(Sent(), (Lines{"HEAD /docker/_ping", "GET /docker/v1.51/containers/x/json"}));
  }
}

}  // namespace
}  // namespace corvane::docker::testing
