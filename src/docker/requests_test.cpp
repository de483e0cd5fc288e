// The requests the operations send, to the byte where the daemon's API fixes them.

#include <gtest/gtest.h>

#include "config/address.h"
#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

// The tests drive a real client against a fake daemon on a Unix socket and compare what the daemon
// recorded. A test first sets the daemon's handler, then makes a client, calls one operation and
// reads the recorded requests back in order. EnsureNetwork lists networks before it creates one,
// so its tests look for a GET and perhaps a POST, while ConnectContainer and GetContainerPID send
// one request a call. Tests that count with Requests() pin DOCKER_API_VERSION, which keeps the
// client's version probe out of the record. The body constants hold the full JSON, so a changed
// member, default or member order breaks a comparison.
constexpr const char* kCreateBody151 =
    R"({"Driver":"bridge","Scope":"","IPAM":{"Driver":"","Options":null,"Config":[{"Subnet":"10.0.1.0/24","Gateway":"10.0.1.1"}]},)"
    R"("Internal":false,"Attachable":true,"Ingress":false,"ConfigOnly":false,"ConfigFrom":null,"Options":null,)"
    R"("Labels":{"managed-by":"firewall-corvane"},"Name":"web"})";

// Both calls in ConnectContainerSendsTheAttachBody must produce this text, the one with padded
// names too, so "app" here is the trimmed name. Members without a value are sent as null, "" or 0
// and not left out.
constexpr const char* kAttachBody =
    R"({"Container":"app","EndpointConfig":{"IPAMConfig":{"IPv4Address":"10.0.1.5"},"Links":null,"Aliases":null,)"
    R"("MacAddress":"","DriverOpts":null,"GwPriority":0,"NetworkID":"","EndpointID":"","Gateway":"","IPAddress":"",)"
    R"("IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"DNSNames":null}})";

// The URL-encoded form of {"name":{"web":true}}, the map form of the filter. The list form for old
// daemons is spelled out in OldDaemonsGetTheListFormOfTheFilter.
constexpr const char* kWebFilter = "filters=%7B%22name%22%3A%7B%22web%22%3Atrue%7D%7D";

config::NetworkConfig Net(std::string name, std::string subnet, std::string gateway) {
  return config::NetworkConfig{std::move(name), std::move(subnet), std::move(gateway)};
}

class RequestsTest : public UnixDaemonTest {
 protected:
  // Lists `existing` for every name filter, creates with 201.
  void ServeNetworks(std::string existing) {
    // `existing` is captured by copy because the handler runs after this function has returned.
    // The same list comes back whatever filter was sent, so picking the right network out of it is
    // left to the client.
    daemon->SetHandler([this, existing](const RecordedRequest& r) {
      if (r.method == "GET" && r.path.ends_with("/networks")) return Reply::JSON(200, existing);
      if (r.method == "POST" && r.path.ends_with("/networks/create")) {
        return Reply::JSON(201, R"({"Id":"0123abcd","Warning":""})");
      }
      // The version probe of an unpinned client ends up here. It doesn't show in APIRequests(),
      // which is why the tests can count just the list and the create.
      return daemon->DefaultReply(r);
    });
  }
};

TEST_F(RequestsTest, EnsureNetworkCreatesAMissingNetwork) {
  ServeNetworks("[]");
  auto c = MakeClient();
  ASSERT_TRUE(c->EnsureNetwork(bg, Net("web", "10.0.1.7/24", "10.0.1.1")).ok());

  auto reqs = daemon->APIRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1.51/networks");
  EXPECT_EQ(reqs[0].query, kWebFilter);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/v1.51/networks/create");
  EXPECT_EQ(reqs[1].query, "");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, kCreateBody151) << "subnet canonical, gateway as written";
}

TEST_F(RequestsTest, CheckDuplicateOnlyBelow144) {
  ServeNetworks("[]");
  // The two versions on either side of the limit: 1.43 must still send the member, 1.44 must not.
  for (auto [version, present] : {std::pair{"1.43", true}, std::pair{"1.44", false}}) {
    SCOPED_TRACE(version);
    auto c = MakeClient({{"DOCKER_API_VERSION", version}});
    ASSERT_TRUE(c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "10.0.1.1")).ok());
    // The daemon keeps the requests of both rounds, but the create is the last one sent in its
    // round, so back() belongs to this version.
    const RecordedRequest create = daemon->APIRequests().back();
    EXPECT_EQ(create.path, std::string("/v") + version + "/networks/create");
    std::string want = kCreateBody151;
    // Inserts before the closing brace, so the body ends in "Name":"web","CheckDuplicate":true}
    // and the member has to come last.
    if (present) want.insert(want.size() - 1, R"(,"CheckDuplicate":true)");
    EXPECT_EQ(create.body, want);
  }
}

TEST_F(RequestsTest, OldDaemonsGetTheListFormOfTheFilter) {
  // The listed network has no IPAM member at all. That counts as existing with nothing to compare,
  // so the list stays the only request.
  ServeNetworks(R"([{"Name":"web"}])");
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.21"}});
  ASSERT_TRUE(c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "10.0.1.1")).ok());
  auto reqs = daemon->APIRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1.21/networks");
  // Decoded, this is {"name":["web"]}, a list of names where newer versions take a map.
  EXPECT_EQ(reqs[0].query, "filters=%7B%22name%22%3A%5B%22web%22%5D%7D");
}

// An unpinned client starts at 1.51 and learns the daemon's version only when it sends its first
// request. The list therefore carries the map form under a /v1.21 path, while the create, built
// after the probe, already follows 1.21 in both path and body.
TEST_F(RequestsTest, FilterFormFollowsTheVersionBeforeTheRequestsOwnProbe) {
  ServeNetworks("[]");
  daemon->SetAPIVersion("1.21");
  auto c = MakeClient();
  ASSERT_TRUE(c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "10.0.1.1")).ok());
  auto reqs = daemon->APIRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, std::string("/v1.21/networks?") + kWebFilter)
      << "prepared at 1.51, sent after the probe lowered the version";
  EXPECT_EQ(reqs[1].path, "/v1.21/networks/create");
  EXPECT_NE(reqs[1].body.find(R"("CheckDuplicate":true)"), std::string::npos);
}

TEST_F(RequestsTest, AnExistingNetworkIsComparedAndLeftAsItIs) {
  const std::string differs =
      ", not the file's subnet 10.0.1.0/24, gateway 10.0.1.1; a pass never changes an existing "
      "network: to have it made as the file says, disconnect its containers and remove it "
      "(docker network rm web), and the next pass creates it";
  // Each row is one listed network against one configured entry. An empty `note` means that
  // nothing is reported: a match in one of several pools is enough, and a gateway or pool that the
  // Engine leaves out is not a difference. An entry whose subnet doesn't parse isn't compared
  // either; it is an error only when the network has to be created.
  struct Case {
    const char* what;
    std::string pools;  // the IPAM member of the listed network
    config::NetworkConfig entry;
    std::string note;
  } cases[] = {
      {"the same subnet and gateway",
       R"("IPAM":{"Config":[{"Subnet":"10.0.1.0/24","Gateway":"10.0.1.1"}]})",
       Net("web", "10.0.1.7/24", "10.0.1.1"), ""},
      {"another pool holds them",
       R"("IPAM":{"Config":[{"Subnet":"fd00::/64"},{"Subnet":"10.0.1.0/24","Gateway":"10.0.1.1"}]})",
       Net("web", "10.0.1.0/24", "10.0.1.1"), ""},
      {"the Engine names no gateway", R"("IPAM":{"Config":[{"Subnet":"10.0.1.0/24"}]})",
       Net("web", "10.0.1.0/24", "10.0.1.1"), ""},
      {"the Engine names no pool", R"("IPAM":{"Config":null})",
       Net("web", "10.0.1.0/24", "10.0.1.1"), ""},
      {"the entry's subnet does not parse", R"("IPAM":{"Config":[{"Subnet":"172.30.0.0/16"}]})",
       Net("web", "not a subnet", "nor a gateway"), ""},
      {"another subnet", R"("IPAM":{"Config":[{"Subnet":"172.30.0.0/16","Gateway":"172.30.0.1"}]})",
       Net("web", "10.0.1.0/24", "10.0.1.1"),
       "Docker network web has subnet 172.30.0.0/16, gateway 172.30.0.1" + differs},
      {"another gateway", R"("IPAM":{"Config":[{"Subnet":"10.0.1.0/24","Gateway":"10.0.1.254"}]})",
       Net("web", "10.0.1.0/24", "10.0.1.1"),
       "Docker network web has subnet 10.0.1.0/24, gateway 10.0.1.254" + differs},
      {"two pools, neither the entry's",
       R"("IPAM":{"Config":[{"Subnet":"10.0.2.0/24"},{"Subnet":"10.0.3.0/24","Gateway":"10.0.3.1"}]})",
       Net("web", "10.0.1.0/24", "10.0.1.1"),
       "Docker network web has subnet 10.0.2.0/24, gateway (none) and subnet 10.0.3.0/24, gateway "
       "10.0.3.1" +
           differs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the handler of the row before. The pieces join to a list of one network,
    // [{"Name":"web","Id":"1","IPAM":...}].
    ServeNetworks(R"([{"Name":"web","Id":"1",)" + c.pools + "}]");
    auto c2 = MakeClient();
    Result<std::string> got = c2->EnsureNetwork(bg, c.entry);
    // A difference is no failure: the call succeeds and hands the text back as its value.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), c.note);
  }
  // Runs over the requests of all rows, since they share one daemon.
  for (const auto& r : daemon->APIRequests()) EXPECT_EQ(r.method, "GET") << "nothing is created";
}

TEST_F(RequestsTest, AnAnswerWithPoolsOfTheWrongTypeIsAnError) {
  // "Config" is an object here where the API has an array. This must not pass for "no pools",
  // which the test above accepts when it is null.
  ServeNetworks(R"([{"Name":"web","IPAM":{"Config":{"Subnet":"10.0.1.0/24"}}}])");
  auto c = MakeClient();
  Result<std::string> got = c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "10.0.1.1"));
  ASSERT_FALSE(got.ok());
  // rfind with position 0 tests for a prefix. The decoder's own message follows it and is not
  // fixed here.
  EXPECT_EQ(got.error().text().rfind("failed to list networks: ", 0), 0u) << got.error().text();
}

TEST_F(RequestsTest, OnlyTheExactNameCounts) {
  // Docker's name filter also matches parts of names, so a list can hold near misses. A longer
  // name, another case and a trailing space must each count as a different network, which leads to
  // the create.
  ServeNetworks(R"([{"Name":"web-backend"},{"Name":"Web"},{"Name":"web "}])");
  auto c = MakeClient();
  ASSERT_TRUE(c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "10.0.1.1")).ok());
  auto reqs = daemon->APIRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1.51/networks/create");
}

TEST_F(RequestsTest, UnparsableSubnetOrGatewayStopsBeforeCreating) {
  ServeNetworks("[]");
  auto c = MakeClient();
  // With an empty list the client has to create, and only then does an entry that can't be parsed
  // matter. "10.0.1/24" has three octets.
  Status st = c->EnsureNetwork(bg, Net("web", "10.0.1/24", "10.0.1.1")).status();
  ASSERT_FALSE(st.ok());
  // The expected reason comes from the parser itself, so its wording can change without breaking
  // this test.
  auto parserErr = config::ParseIPNetwork("10.0.1/24");
  ASSERT_FALSE(parserErr.ok());
  EXPECT_EQ(st.error().text(), "failed to parse subnet 10.0.1/24: " + parserErr.error().text());

  st = c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "10.0.1")).status();
  ASSERT_FALSE(st.ok());
  // Unlike the subnet's, this message carries no reason from the parser.
  EXPECT_EQ(st.error().text(), "failed to parse gateway IP 10.0.1");
  for (const auto& r : daemon->APIRequests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(RequestsTest, IPv6SubnetAndGatewayAreSentCanonical) {
  ServeNetworks("[]");
  auto c = MakeClient();
  // Host bits are cleared and letters lowered: fd00:0:0:1::7/64 becomes fd00:0:0:1::/64, and
  // FD00:0:0:1::1 becomes fd00:0:0:1::1.
  ASSERT_TRUE(c->EnsureNetwork(bg, Net("v6", "fd00:0:0:1::7/64", "FD00:0:0:1::1")).ok());
  const std::string body = daemon->APIRequests().back().body;
  EXPECT_NE(body.find(R"("Config":[{"Subnet":"fd00:0:0:1::/64","Gateway":"fd00:0:0:1::1"}])"),
            std::string::npos)
      << body;
}

TEST_F(RequestsTest, MappedIPv4GatewayIsSentDotted) {
  ServeNetworks("[]");
  auto c = MakeClient();
  ASSERT_TRUE(c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "::ffff:10.0.1.1")).ok());
  EXPECT_EQ(daemon->APIRequests().back().body, kCreateBody151);
}

TEST_F(RequestsTest, CreateErrorCarriesTheDaemonsMessage) {
  // The list is empty but the create is refused, as when another party makes the network between
  // the two requests. The 409 is passed on as an error and not taken for success.
  daemon->SetHandler([this](const RecordedRequest& r) {
    if (r.method == "GET" && r.path.ends_with("/networks")) return Reply::JSON(200, "[]");
    if (r.method == "POST") {
      return Reply::JSON(409, R"({"message":"network with name web already exists"})");
    }
    return daemon->DefaultReply(r);
  });
  auto c = MakeClient();
  Status st = c->EnsureNetwork(bg, Net("web", "10.0.1.0/24", "10.0.1.1")).status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to create network web: Error response from daemon: network with name web "
            "already exists");
}

TEST_F(RequestsTest, ConnectContainerSendsTheAttachBody) {
  daemon->SetHandler([](const RecordedRequest&) { return Reply{}; });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  ASSERT_TRUE(c->ConnectContainer(bg, " app\t", " web ", "10.0.1.5").ok());
  ASSERT_TRUE(c->ConnectContainer(bg, "app", "web", "10.0.1.5").ok());
  auto reqs = daemon->Requests();
  // The client neither remembers the first attachment nor asks the daemon about it.
  ASSERT_EQ(reqs.size(), 2u) << "a repeated attachment is sent again";
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1.51/networks/web/connect") << "names are trimmed";
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kAttachBody);
  }
}

TEST_F(RequestsTest, ConnectErrorNamesContainerAndNetworkAsPassed) {
  daemon->SetHandler([](const RecordedRequest&) {
    return Reply::JSON(403,
                       R"({"message":"endpoint with name app already exists in network web"})");
  });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  // The request uses the trimmed name, the message the caller's text: hence the two spaces before
  // "app" in the expected error.
  Status st = c->ConnectContainer(bg, " app", "web", "10.0.1.5");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to connect container  app to network web: Error response from daemon: "
            "endpoint with name app already exists in network web");
}

TEST_F(RequestsTest, EmptyNamesFailBeforeAnyRequest) {
  auto c = MakeClient();
  // The client is not pinned, so a probe would show in Requests() if the names were checked too
  // late. A name of white space alone is empty once trimmed.
  Status st = c->ConnectContainer(bg, " ", "web", "10.0.1.5");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to connect container   to network web: invalid container name or ID: value "
            "is empty");
  // Both names are empty here and the error speaks of the network, so the network name is checked
  // first.
  st = c->ConnectContainer(bg, "", "\n", "10.0.1.5");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to connect container  to network \\n: invalid network name or ID: value is "
            "empty")
      << "a name from the file shows its line break escaped";
  auto pid = c->GetContainerPID(bg, "");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().text(),
            "failed to inspect container : invalid container name or ID: value is empty");
  EXPECT_TRUE(daemon->Requests().empty()) << "not even the version probe";
}

// A name is one path segment: neither "/" nor dot segments can lead to another endpoint.
TEST_F(RequestsTest, NamesCannotLeaveTheirPathSegment) {
  // Every request gets a 404, because only the recorded targets matter; the results of the calls
  // are dropped.
  daemon->SetHandler(
      [](const RecordedRequest&) { return Reply::JSON(404, R"({"message":"no"})"); });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  (void)c->ConnectContainer(bg, "app", "../../containers/x", "10.0.1.5");
  (void)c->ConnectContainer(bg, "app", "..", "10.0.1.5");
  (void)c->GetContainerPID(bg, "../../networks/x/connect?");
  (void)c->GetContainerPID(bg, ".");
  (void)c->GetContainerPID(bg, "x/../../../_ping");
  // In the order of the calls above. "/" becomes %2F and "?" becomes %3F. Dots stay as they are
  // inside a longer segment, but a name that is just "." or ".." has them escaped too, since such
  // a segment would otherwise be resolved as a step in the path.
  std::vector<std::string> want = {
      "/v1.51/networks/..%2F..%2Fcontainers%2Fx/connect",
      "/v1.51/networks/%2E%2E/connect",
      "/v1.51/containers/..%2F..%2Fnetworks%2Fx%2Fconnect%3F/json",
      "/v1.51/containers/%2E/json",
      "/v1.51/containers/x%2F..%2F..%2F..%2F_ping/json",
  };
  auto reqs = daemon->Requests();
  // Must be an ASSERT: the loop below indexes `reqs` by the size of `want`.
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(reqs[i].target, want[i]);
}

TEST_F(RequestsTest, GetContainerPID) {
  // The container name in the path picks the answer. Any other path gets the 404 that the "ghost"
  // row expects.
  daemon->SetHandler([](const RecordedRequest& r) {
    if (r.path == "/v1.51/containers/up/json") {
      return Reply::JSON(
          200, R"({"Id":"1","Name":"/up","State":{"Status":"running","Running":true,"Pid":4242}})");
    }
    if (r.path == "/v1.51/containers/down/json") {
      return Reply::JSON(200, R"({"Name":"/down","State":{"Running":false,"Pid":0}})");
    }
    if (r.path == "/v1.51/containers/nostate/json")
      return Reply::JSON(200, R"({"Id":"1","Name":"/nostate"})");
    if (r.path == "/v1.51/containers/nullstate/json")
      return Reply::JSON(200, R"({"Name":"/nullstate","State":null})");
    if (r.path == "/v1.51/containers/badpid/json") {
      return Reply::JSON(200, R"({"Name":"/badpid","State":{"Running":true,"Pid":"12"}})");
    }
    return Reply::JSON(404, R"({"message":"No such container: ghost"})");
  });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  auto pid = c->GetContainerPID(bg, "up");
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(pid.value(), 4242);
  EXPECT_EQ(daemon->Requests().back().method, "GET");

  // Three kinds of failure: an answer that shows no running container (Running false, State
  // missing or null), an answer of the wrong type, and an error status. The string "12" for Pid is
  // not converted to a number.
  struct Row {
    const char* name;
    const char* want;
  } rows[] = {
      {"down", "container down is not running"},
      {"nostate", "container nostate is not running"},
      {"nullstate", "container nullstate is not running"},
      {"badpid",
       "failed to inspect container badpid: json: cannot unmarshal string into State.Pid of "
       "type int"},
      {"ghost",
       "failed to inspect container ghost: Error response from daemon: No such "
       "container: ghost"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = c->GetContainerPID(bg, r.name);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), r.want);
  }
}

}  // namespace
}  // namespace corvane::docker::testing
