// What the Engine tells beyond the four operations: its firewall backend (GET /info), and the
// route fields and state of an inspection.

#include <gtest/gtest.h>

#include "docker/answers.h"
#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

// A missing backend and a null one both read as "" with success, so a caller can tell an Engine
// that does not say from a request that failed. The last row spells the members in lower case, and
// they must still be found.
TEST_F(UnixDaemonTest, FirewallBackendIsReadFromInfo) {
  struct Row {
    const char* what;
    Reply answer;
    const char* driver;
  } rows[] = {
      {"Engine 29 with nftables",
       Reply::JSON(200, R"({"ServerVersion":"29.0.0","FirewallBackend":{"Driver":"nftables",)"
                        R"("Info":[["ReloadedAt","2026-12-20T10:00:00Z"]]}})"),
       "nftables"},
      {"Engine 28", Reply::JSON(200, R"({"FirewallBackend":{"Driver":"iptables"}})"), "iptables"},
      {"an Engine before 28", Reply::JSON(200, R"({"ServerVersion":"20.10.24"})"), ""},
      {"a null backend", Reply::JSON(200, R"({"FirewallBackend":null})"), ""},
      {"member names ignore case", Reply::JSON(200, R"({"firewallbackend":{"driver":"nftables"}})"),
       "nftables"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Only the versioned info path gets the row's answer; another request falls through to the
    // daemon's default reply, so a wrong path can't pass by accident.
    daemon->SetHandler([&](const RecordedRequest& req) {
      if (req.path == "/v1.51/info") return r.answer;
      return daemon->DefaultReply(req);
    });
    // With the version given, the client asks for "/v1.51/info" straight away, without the probe
    // it would otherwise send first.
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    Result<std::string> driver = c->FirewallBackend(bg);
    ASSERT_TRUE(driver.ok()) << driver.error().text();
    EXPECT_EQ(driver.value(), r.driver);
    EXPECT_EQ(daemon->Requests().back().method, "GET");
    EXPECT_EQ(daemon->Requests().back().target, "/v1.51/info");
  }
}

// Each error starts with the operation's own text and ends with the cause: the Engine's message
// for the 500 answer, the JSON mismatch for a 200 answer whose member has the wrong type. Such a
// mismatch must not pass for an Engine that does not say, which would give "" and no error.
TEST_F(UnixDaemonTest, FirewallBackendFailures) {
  struct Row {
    const char* what;
    Reply answer;
    const char* want;
  } rows[] = {
      {"an error answer", Reply::JSON(500, R"({"message":"engine is broken"})"),
       "failed to read the Docker Engine's firewall backend: Error response from daemon: engine "
       "is broken"},
      {"a driver that is not a text", Reply::JSON(200, R"({"FirewallBackend":{"Driver":1}})"),
       "failed to read the Docker Engine's firewall backend: json: cannot unmarshal number 1 "
       "into FirewallInfo.Driver of type string"},
      {"a backend that is not an object", Reply::JSON(200, R"({"FirewallBackend":"nftables"})"),
       "failed to read the Docker Engine's firewall backend: json: cannot unmarshal string into "
       "FirewallBackend of type system.FirewallInfo"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    daemon->SetHandler([&](const RecordedRequest& req) {
      if (req.path == "/v1.51/info") return r.answer;
      return daemon->DefaultReply(req);
    });
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    Result<std::string> driver = c->FirewallBackend(bg);
    ASSERT_FALSE(driver.ok());
    EXPECT_EQ(driver.error().text(), r.want);
  }
}

// The answers of a real Engine 20.10 and of an Engine 28, cut down to what is read.
TEST(InspectionRoutes, GatewaysPrioritiesAddressesAndState) {
  Result<ContainerState> s = DecodeContainerInspect(
      R"({"State":{"Status":"running","Running":true,"Pid":31038},"NetworkSettings":{)"
      R"("Gateway":"172.17.0.1","Networks":{)"
      R"("bridge":{"IPAMConfig":null,"Gateway":"172.17.0.1","IPAddress":"172.17.0.2",)"
      R"("IPv6Gateway":""},)"
      R"("zz-net":{"IPAMConfig":{"IPv4Address":"10.77.1.5"},"Gateway":"10.77.1.1",)"
      R"("IPAddress":"10.77.1.5","IPv6Gateway":"fd00::1","GwPriority":7}}}})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s.value().status, "running");
  ASSERT_EQ(s.value().routes.size(), 2u);
  const EndpointRoute& bridge = s.value().routes.at("bridge");
  EXPECT_EQ(bridge.address, "172.17.0.2");
  EXPECT_EQ(bridge.gateway, "172.17.0.1");
  EXPECT_EQ(bridge.ipv6Gateway, "");
  // The answer gives bridge no GwPriority, and the route then has 0, the value that also stands
  // for an Engine that does not know priorities.
  EXPECT_EQ(bridge.gwPriority, 0);
  const EndpointRoute& zz = s.value().routes.at("zz-net");
  EXPECT_EQ(zz.address, "10.77.1.5");
  EXPECT_EQ(zz.gateway, "10.77.1.1");
  EXPECT_EQ(zz.ipv6Gateway, "fd00::1");
  EXPECT_EQ(zz.gwPriority, 7);

  // A created container: the network is listed with nothing in it yet.
  Result<ContainerState> created = DecodeContainerInspect(
      R"({"State":{"Status":"created","Running":false,"Pid":0},"NetworkSettings":{"Networks":)"
      R"({"bridge":{"IPAMConfig":null,"Gateway":"","IPAddress":""}}}})");
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(created.value().status, "created");
  // The network has its entry in routes even though the container never ran; the empty gateway is
  // what tells that it can't carry traffic yet.
  EXPECT_EQ(created.value().routes.at("bridge").gateway, "");

  // A text where a number belongs fails the whole inspection instead of reading as priority 0,
  // which would look like a real value. The error names the member and the type it needs, but not
  // the network "n".
  Result<ContainerState> bad =
      DecodeContainerInspect(R"({"NetworkSettings":{"Networks":{"n":{"GwPriority":"high"}}}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal string into EndpointSettings.GwPriority of type int");
}

}  // namespace
}  // namespace corvane::docker::testing
