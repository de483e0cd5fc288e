// The Docker client against a real Docker Engine: the one of a sandbox (scripts/sandbox.sh) named
// by CORVANE_SANDBOX_DOCKER_HOST, which e2e/run.sh sets. Without it every test skips, so a plain
// ctest run never needs an Engine. Containers and networks are made and inspected with Debian's
// docker client, so what the tests compare with is the Engine's own view.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/process.h"
#include "config/config.h"
#include "docker/client.h"

namespace corvane::docker {
namespace {

constexpr char kDockerCli[] = "/usr/bin/docker";
constexpr char kImage[] = "corvane-busybox:latest";

class DockerSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("CORVANE_SANDBOX_DOCKER_HOST");
    if (host == nullptr || *host == '\0') {
      GTEST_SKIP() << "CORVANE_SANDBOX_DOCKER_HOST is not set; e2e/run.sh sets it to a sandbox's "
                      "Docker Engine";
    }
    host_ = host;
    // The docker client of the checks talks to the same Engine.
    ::setenv("DOCKER_HOST", host, 1);
    auto client = Client::NewClient(
        [this](const std::string& name) { return name == "DOCKER_HOST" ? host_ : std::string(); });
    ASSERT_TRUE(client.ok()) << client.error().text();
    client_ = std::move(client).value();
  }

  void TearDown() override {
    for (const std::string& c : containers_) docker({"rm", "-f", c});
    for (const std::string& n : networks_) docker({"network", "rm", n});
    if (client_) (void)client_->Close();
  }

  // Runs the docker client; its output without the trailing newline. ok_ tells how it ended.
  std::string docker(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kDockerCli};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runner_.Run(argv, Capture::kStdoutAndStderr);
    lastOk_ = r.ok();
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  void runContainer(const std::string& name) {
    containers_.push_back(name);
    std::string out = docker({"run", "-d", "--name", name, kImage, "sleep", "3600"});
    ASSERT_TRUE(lastOk_) << out;
  }

  void createContainer(const std::string& name) {
    containers_.push_back(name);
    std::string out = docker({"create", "--name", name, kImage, "sleep", "3600"});
    ASSERT_TRUE(lastOk_) << out;
  }

  config::NetworkConfig network(const std::string& name, const std::string& subnet,
                                const std::string& gateway) {
    networks_.push_back(name);
    return config::NetworkConfig{name, subnet, gateway};
  }

  std::string networkView(const std::string& name) {
    return docker({"network", "inspect", "-f",
                   "{{.Driver}} {{range .IPAM.Config}}{{.Subnet}} {{.Gateway}}{{end}} "
                   "{{index .Labels \"managed-by\"}} {{.Attachable}}",
                   name});
  }

  std::string host_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
  SystemProcessRunner runner_;
  bool lastOk_ = false;
  std::vector<std::string> containers_;
  std::vector<std::string> networks_;
};

TEST_F(DockerSmokeTest, EnsureNetworkCreatesLabelledBridgeWithCanonicalSubnetOnce) {
  config::NetworkConfig net = network("smoke-net", "10.42.1.7/24", "10.42.1.1");
  Status s = client_->EnsureNetwork(ctx_, net).status();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(networkView("smoke-net"), "bridge 10.42.1.0/24 10.42.1.1 firewall-corvane true");
  std::string id = docker({"network", "inspect", "-f", "{{.Id}}", "smoke-net"});
  ASSERT_TRUE(lastOk_) << id;

  s = client_->EnsureNetwork(ctx_, net).status();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(docker({"network", "inspect", "-f", "{{.Id}}", "smoke-net"}), id);
  EXPECT_EQ(docker({"network", "ls", "-q", "--filter", "name=smoke-net", "--filter",
                    "label=managed-by=firewall-corvane"}),
            id.substr(0, 12));
}

TEST_F(DockerSmokeTest, EnsureNetworkTakesAnExistingNetworkByNameAlone) {
  networks_.push_back("smoke-taken");
  std::string out = docker(
      {"network", "create", "--subnet", "10.42.9.0/24", "--gateway", "10.42.9.1", "smoke-taken"});
  ASSERT_TRUE(lastOk_) << out;
  Result<std::string> s =
      client_->EnsureNetwork(ctx_, network("smoke-taken", "10.42.8.0/24", "10.42.8.1"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s.value(),
            "Docker network smoke-taken has subnet 10.42.9.0/24, gateway 10.42.9.1, not the file's "
            "subnet 10.42.8.0/24, gateway 10.42.8.1; a pass never changes an existing network: to "
            "have it made as the file says, disconnect its containers and remove it (docker "
            "network rm smoke-taken), and the next pass creates it");
  EXPECT_EQ(networkView("smoke-taken"), "bridge 10.42.9.0/24 10.42.9.1  false");
}

TEST_F(DockerSmokeTest, EnsureNetworkCreatesWhenOnlyALongerNameIsListed) {
  // The Engine's name filter matches parts of names: smoke-web-backend is listed for smoke-web.
  networks_.push_back("smoke-web-backend");
  std::string out = docker({"network", "create", "--subnet", "10.42.6.0/24", "smoke-web-backend"});
  ASSERT_TRUE(lastOk_) << out;
  Status s =
      client_->EnsureNetwork(ctx_, network("smoke-web", "10.42.7.0/24", "10.42.7.1")).status();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(networkView("smoke-web"), "bridge 10.42.7.0/24 10.42.7.1 firewall-corvane true");
}

TEST_F(DockerSmokeTest, ConnectContainerAttachesWithTheFixedAddress) {
  Status s =
      client_->EnsureNetwork(ctx_, network("smoke-attach", "10.42.2.0/24", "10.42.2.1")).status();
  ASSERT_TRUE(s.ok()) << s.error().text();
  runContainer("smoke-attached");

  s = client_->ConnectContainer(ctx_, "smoke-attached", "smoke-attach", "10.42.2.42");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(
      docker({"inspect", "-f",
              "{{with index .NetworkSettings.Networks \"smoke-attach\"}}{{.IPAddress}}{{end}}",
              "smoke-attached"}),
      "10.42.2.42");

  // Asked again, the Engine refuses, and its answer is the error.
  s = client_->ConnectContainer(ctx_, "smoke-attached", "smoke-attach", "10.42.2.42");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "failed to connect container smoke-attached to network smoke-attach: Error response "
            "from daemon: endpoint with name smoke-attached already exists in network "
            "smoke-attach");
}

TEST_F(DockerSmokeTest, GetContainerPIDIsTheEnginesStatePid) {
  runContainer("smoke-pid");
  createContainer("smoke-idle");

  Result<int64_t> pid = client_->GetContainerPID(ctx_, "smoke-pid");
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_GT(pid.value(), 0);
  EXPECT_EQ(std::to_string(pid.value()), docker({"inspect", "-f", "{{.State.Pid}}", "smoke-pid"}));

  pid = client_->GetContainerPID(ctx_, "smoke-idle");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().text(), "container smoke-idle is not running");

  pid = client_->GetContainerPID(ctx_, "smoke-missing");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().text(),
            "failed to inspect container smoke-missing: Error response from daemon: No such "
            "container: smoke-missing");
}

// The running containers with their processes: a running one with docker inspect's State.Pid,
// a created one not at all. Other containers of the Engine (the suite's) may be listed too.
TEST_F(DockerSmokeTest, RunningContainersAreTheRunningOnesWithTheirStatePid) {
  runContainer("smoke-listed");
  createContainer("smoke-unlisted");
  Result<std::vector<docker::RunningContainer>> running = client_->RunningContainers(ctx_);
  ASSERT_TRUE(running.ok()) << running.error().text();
  int listed = 0;
  for (const docker::RunningContainer& c : running.value()) {
    EXPECT_NE(c.name, "smoke-unlisted");
    EXPECT_GT(c.pid, 0) << c.name;
    if (c.name != "smoke-listed") continue;
    ++listed;
    EXPECT_EQ(std::to_string(c.pid), docker({"inspect", "-f", "{{.State.Pid}}", "smoke-listed"}));
  }
  EXPECT_EQ(listed, 1);
}

TEST_F(DockerSmokeTest, WaitForContainerRunningSucceedsForARunningOneAndTimesOutOtherwise) {
  runContainer("smoke-up");
  createContainer("smoke-down");

  Status s = client_->WaitForContainerRunning(ctx_, "smoke-up", std::chrono::seconds(5)).running;
  EXPECT_TRUE(s.ok()) << s.error().text();

  auto start = std::chrono::steady_clock::now();
  s = client_->WaitForContainerRunning(ctx_, "smoke-down", std::chrono::seconds(1)).running;
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "timeout waiting for container smoke-down to be running");
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "gave up before the timeout";
}

// Containers that nothing will start: the wait gives up at its first inspection, far inside its
// time, with the timeout's text.
TEST_F(DockerSmokeTest, WaitForContainerRunningDoesNotWaitForAContainerThatIsNotComing) {
  containers_.push_back("smoke-exited");
  std::string out = docker({"run", "--name", "smoke-exited", kImage, "true"});
  ASSERT_TRUE(lastOk_) << out;
  for (const char* name : {"smoke-exited", "smoke-nonexistent"}) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    ContainerWait w = client_->WaitForContainerRunning(ctx_, name, std::chrono::seconds(30));
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(w.running.ok());
    EXPECT_EQ(w.running.error().text(),
              std::string("timeout waiting for container ") + name + " to be running");
    EXPECT_LT(waited, std::chrono::seconds(10)) << "waited for a container that is not coming";
    EXPECT_EQ(w.lastSeen.has_value(), std::string(name) == "smoke-exited");
  }
}

// The Engine's own answer to GET /info, compared with what its docker client reports.
TEST_F(DockerSmokeTest, FirewallBackendIsTheEnginesOwn) {
  std::string want = docker({"info", "-f", "{{with .FirewallBackend}}{{.Driver}}{{end}}"});
  if (!lastOk_) want = "";  // a client that does not know the field: an Engine that has none
  Result<std::string> driver = client_->FirewallBackend(ctx_);
  ASSERT_TRUE(driver.ok()) << driver.error().text();
  EXPECT_EQ(driver.value(), want);
}

}  // namespace
}  // namespace corvane::docker
