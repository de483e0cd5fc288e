// The pass over the real Docker client, against Engine answers that point it at the wrong place:
// another container for a name from the file, and process ids that are no container's process.
// Neither may get an attachment or a rule.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"
#include "docker/client.h"
#include "docker/fake_daemon_test.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"

namespace corvane::firewall {
namespace {

using docker::testing::FakeDaemon;
using docker::testing::RecordedRequest;
using docker::testing::Reply;
using Lines = std::vector<std::string>;

// Begins with "db", the name that the first case asks for: Docker also takes the start of an ID as
// a reference, so this container can come back for a name that no container has.
const std::string kWebID = "db5f0c3e9a7d41b2c6e8f0a1b3c5d7e9f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6";
const std::string kCacheID = "cafe01234567890abcdef01234567890abcdef01234567890abcdef012345678";

// A running container's inspection, on no network yet.
std::string running(const std::string& id, const std::string& name, int64_t pid) {
  // The inspection carries no networks, so the pass finds the container unattached and goes on to
  // connect it. Docker gives names with a leading slash; the log lines expected below show them
  // without it.
  return nlohmann::json{{"Id", id},
                        {"Name", name},
                        {"State", {{"Status", "running"}, {"Running", true}, {"Pid", pid}}}}
      .dump();
}

// The cause as it stands in both the attachment's ERROR and the selector's WARNING. `shown` is the
// name without its slash, `asked` is the name from the file.
std::string answeredWith(const std::string& shown, const std::string& id,
                         const std::string& asked) {
  return "the Docker Engine answered with container " + shown + " (ID " + id + ") for the name " +
         asked + ", which is neither that container's name nor its full ID";
}

// The Docker client is the real one and talks over a unix socket to a fake daemon, so the checks
// of an answer run as in production. The packet filter and the namespaces are fakes that record
// what they are asked.
class EngineAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = FakeDaemon::OnUnixSocket(dir_.File("docker.sock"));
    // Naming the API version here fixes the "/v1.51" prefix that the expected request paths carry.
    auto c = docker::Client::NewClient(docker::testing::Env(
        {{"DOCKER_HOST", "unix://" + dir_.File("docker.sock")}, {"DOCKER_API_VERSION", "1.51"}}));
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = std::move(c).value();
    CaptureLogMessages(lines);
  }
  // `lines` goes away with the fixture, so the sink must be gone before that.
  void TearDown() override { SetLogSink(nullptr); }

  // One pass over an address entry and a DNAT policy for `name`, every inspection answered with
  // `inspection`. The Engine's requests land in `asked` as "METHOD PATH".
  void pass(const std::string& name, const std::string& inspection, const std::string& iface) {
    // The handler takes its own copy of the inspection, since the daemon keeps the handler after
    // this call. Paths are matched by their ending because they begin with the API version.
    engine_->SetHandler([inspection](const RecordedRequest& r) {
      if (r.path.ends_with("/info")) return Reply::JSON(200, "{}");
      // The file's network already exists at the Engine, which is why the expected requests hold
      // no creation of it.
      if (r.path.ends_with("/networks")) return Reply::JSON(200, R"([{"Name":"app-back"}])");
      if (r.path.ends_with("/connect")) return Reply::Text(200, "");
      // The fallthrough answers an inspection by whatever name or ID was asked. That is how a test
      // puts another container behind a name.
      return Reply::JSON(200, inspection);
    });
    config::NetworksConfig m;
    m.Networks["back"] = config::NetworkConfig{"app-back", "10.1.0.0/16", "10.1.0.1"};
    m.IPs["10.1.0.7"] = config::IPConfig{"10.1.0.7", name, "", ""};
    config::PolicyConfig p;
    p.ServiceName = "api";
    p.Nat = "dnat";
    p.Selector = name;
    p.To = "10.1.0.9";
    p.Port = 80;
    // With an interface set, a DNAT policy has another rule to fall back on besides the one in the
    // container. The process id cases set it to show that a refused process does not lead there
    // either.
    p.Iface = iface;
    m.Policies = {p};
    auto cfg = std::make_shared<const config::NetworksConfig>(std::move(m));
    // A new orchestrator for each pass carries nothing over from the case before, so each pass
    // asks for "/info" again.
    Orchestrator o(*client_, filter, cfg, Orchestrator::RuleApply::kPerRule, &namespaces);
    lines.clear();
    filter.calls.clear();
    namespaces.asked.clear();
    // The daemon keeps the requests of the whole test, so the count taken here marks where this
    // pass's own begin.
    const size_t before = engine_->APIRequests().size();
    failed = o.ReconcileAll(Context::Background(), cfg);
    asked.clear();
    // Both loops below index this one copy of the list.
    const std::vector<RecordedRequest> all = engine_->APIRequests();
    for (size_t i = before; i < all.size(); ++i) asked.push_back(all[i].method + " " + all[i].path);
    connectBodies.clear();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].path.ends_with("/connect")) connectBodies.push_back(all[i].body);
    }
  }

  // Members are destroyed in reverse order: the client goes first, then the daemon, and last the
  // directory that holds its socket.
  docker::testing::TempDir dir_;
  std::unique_ptr<FakeDaemon> engine_;
  std::unique_ptr<docker::Client> client_;
  FakePacketFilter filter;
  FakeNetworkNamespaces namespaces;
  Lines lines;
  Lines asked;
  Lines connectBodies;
  // Starts at -1, so a check made without a pass cannot be taken for a pass without failures.
  int failed = -1;
};

// An answer counts only if its name or its full ID is what was asked. For "db" the Engine gives
// web, whose ID merely begins with "db", so both users of the name refuse it: the address entry
// with an ERROR, the policy's selector with a WARNING.
TEST_F(EngineAnswersTest, AnotherContainerForANameGetsNoAddressAndNoRule) {
  struct Case {
    const char* what;
    std::string name;
    std::string inspection;
    std::string why;
  } cases[] = {
      {"a missing name that begins a container's ID", "db", running(kWebID, "/web", 5000),
       answeredWith("web", kWebID, "db")},
      {"a hex-only name", "cafe", running(kCacheID, "/cache", 5000),
       answeredWith("cache", kCacheID, "cafe")},
      {"an answer that names another container", "web", running(kWebID, "/web2", 5000),
       answeredWith("web2", kWebID, "web")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No interface is given, so the host rules that the WARNING turns to come to nothing and the
    // filter sees no rule.
    pass(c.name, c.inspection, "");
    EXPECT_EQ(
        lines,
        (Lines{
            "FIREWALL: starting full reconciliation", "FIREWALL: enabling IP forwarding",
            "FIREWALL: ensuring network back (app-back, subnet=10.1.0.0/16, "
            "gateway=10.1.0.1)",
            "FIREWALL: connecting container " + c.name +
                " to network app-back with IP "
                "10.1.0.7",
            "FIREWALL: ERROR container " + c.name + " not connected to network app-back: " + c.why,
            "FIREWALL: processing policy[0]",
            "FIREWALL: WARNING cannot get PID for container " + c.name +
                ": failed to inspect container " + c.name + ": " + c.why + ", trying host rules",
            "FIREWALL: full reconciliation completed"}));
    // Two inspections, one for the address entry and one for the selector. Both go by name, since
    // no answer was accepted that could have given an ID.
    EXPECT_EQ(asked, (Lines{"GET /v1.51/info", "GET /v1.51/networks",
                            "GET /v1.51/containers/" + c.name + "/json",
                            "GET /v1.51/containers/" + c.name + "/json"}))
        << "no attachment";
    EXPECT_EQ(filter.calls, Lines{"EnsureIPForward()"}) << "no rule";
    // The refused answer holds process id 5000, and it must not even be looked up.
    EXPECT_TRUE(namespaces.asked.empty());
    // The failed attachment is the one ERROR; the selector's WARNING does not add to the count.
    EXPECT_EQ(failed, 1);
  }
}

// The container is the one named, and runs; what the Engine gives as its process decides. Only a
// live process in a namespace of its own gets the rule; the others get neither it nor the
// interface rule. Every request after the first inspection names the container by its ID.
TEST_F(EngineAnswersTest, AProcessIdThatIsNoContainersProcessGetsNoRule) {
  // Process 1 stands for one in the daemon's own namespace and 4242 for one that has ended. 5000
  // is in neither set, so it passes as a live process of its own. `pass` clears only the record of
  // questions, so these hold for all the cases.
  namespaces.own = {1};
  namespaces.gone = {4242};
  struct Case {
    const char* what;
    int64_t pid;
    // Empty where the rule is written; otherwise the one ERROR that refuses it, which also makes
    // the expected failure count 1.
    Lines policyLines;
    Lines rules;
    // The process ids whose namespace is looked up. 0 and -1 are refused by their value alone, so
    // nothing is looked up for them.
    std::vector<int64_t> looked;
  } cases[] = {
      {"a live process of its own",
       5000,
       {},
       {"InsertPreroutingRuleInContainer(5000,0.0.0.0/0,tcp,80,10.1.0.9,80,api)"},
       {5000}},
      {"process id 0",
       0,
       {"FIREWALL: ERROR policy[0] selector \"web\": the Docker Engine gave process id 0, which "
        "is no process; no rule"},
       {},
       {}},
      {"process id -1",
       -1,
       {"FIREWALL: ERROR policy[0] selector \"web\": the Docker Engine gave process id -1, which "
        "is no process; no rule"},
       {},
       {}},
      {"a process that is gone",
       4242,
       {"FIREWALL: ERROR policy[0] selector \"web\": process 4242 is not a live process: stat "
        "/proc/4242/ns/net: no such file or directory; no rule"},
       {},
       {4242}},
      {"a process in the daemon's own namespace",
       1,
       {"FIREWALL: ERROR policy[0] selector \"web\": process 1 runs in the daemon's own network "
        "namespace, so its rule would land in the host's nat table; no rule"},
       {},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pass("web", running(kWebID, "/web", c.pid), "eth0");
    Lines want = {
        "FIREWALL: starting full reconciliation", "FIREWALL: enabling IP forwarding",
        "FIREWALL: ensuring network back (app-back, subnet=10.1.0.0/16, gateway=10.1.0.1)",
        "FIREWALL: connecting container web to network app-back with IP 10.1.0.7",
        "FIREWALL: processing policy[0]"};
    // The refusal comes between the policy's own line and the end of the pass: it costs that
    // policy its rule, and the pass still completes.
    want.insert(want.end(), c.policyLines.begin(), c.policyLines.end());
    want.push_back("FIREWALL: full reconciliation completed");
    EXPECT_EQ(lines, want);
    // The name is used once. The attachment goes by the ID inside its body, and the selector's
    // inspection has the ID in its path.
    EXPECT_EQ(asked,
              (Lines{"GET /v1.51/info", "GET /v1.51/networks", "GET /v1.51/containers/web/json",
                     "POST /v1.51/networks/app-back/connect",
                     "GET /v1.51/containers/" + kWebID + "/json"}));
    // Stops the test here if there was no attachment, since the next line reads the first body.
    ASSERT_EQ(connectBodies.size(), 1u);
    // With the ID, the attachment reaches the container that was inspected even if the name has
    // passed to another since.
    EXPECT_EQ(nlohmann::json::parse(connectBodies[0])["Container"], kWebID);
    Lines rules = {"EnsureIPForward()"};
    rules.insert(rules.end(), c.rules.begin(), c.rules.end());
    EXPECT_EQ(filter.calls, rules);
    EXPECT_EQ(namespaces.asked, c.looked);
    EXPECT_EQ(failed, c.policyLines.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace corvane::firewall
