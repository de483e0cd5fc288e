// Own chains against real iptables, in network namespaces the test makes (the test thread moves
// into a fresh one and returns at the end; a "container" is a forked child in a second one):
// the chains rewritten whole, nothing written once converged, rules of a policy that left the
// file gone at the next pass, the copies of the shared way deleted, and --remove-rules' work
// leaving the tables as they were before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"
#include "common/process.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"
#include "iptables/flavours_test.h"
#include "iptables/iptables.h"

namespace corvane::firewall {
namespace {

using Lines = std::vector<std::string>;
using Argv = std::vector<std::string>;
using iptables::testing::Flavour;
using iptables::testing::kFlavours;

class Engine : public FakeEngine {
 public:
  Result<int64_t> GetContainerPID(const Context&, const std::string& container,
                                  const std::string&) override {
    if (gone.count(container)) return Error("container " + container + " is not running");
    return pid;
  }
  std::set<std::string> gone = {"gone"};  // the containers that do not run
};

config::PolicyConfig policy(std::string from, std::string to, int64_t port, std::string proto,
                            std::string service) {
  config::PolicyConfig p;
  p.From = std::move(from);
  p.To = std::move(to);
  p.Port = port;
  p.Proto = std::move(proto);
  p.ServiceName = std::move(service);
  return p;
}

config::PolicyConfig dnat(std::string selector, std::string iface, int64_t port,
                          std::string service) {
  config::PolicyConfig p = policy("", "db", port, "", std::move(service));
  p.Nat = "dnat";
  p.Selector = std::move(selector);
  p.Iface = std::move(iface);
  return p;
}

config::ConfigPtr model(std::vector<config::PolicyConfig> policies) {
  config::NetworksConfig m;
  m.IPs["10.1.0.2"] = config::IPConfig{"10.1.0.2", "web", "", ""};
  m.IPs["10.1.0.3"] = config::IPConfig{"10.1.0.3", "db", "", ""};
  m.Policies = std::move(policies);
  return std::make_shared<const config::NetworksConfig>(std::move(m));
}

Lines plus(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<config::PolicyConfig> kAll = {
    policy("web", "db", 5432, "", "api"),
    policy("web", "", 53, "udp", "dns"),
    dnat("web", "", 80, "web"),
    dnat("gone", "eth0", 8080, "iface api"),
    policy("web", "db", 8080, "", "api8080"),
};

class OwnChainsNamespaceTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    iptables::testing::EnterForFlavour(netns_, GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    container_ = iptables::testing::StartNamespaceProcess();
    ASSERT_NE(container_, 0);
    engine_.pid = container_;
    // Docker's chain, which makes the Manager choose the legacy program.
    if (GetParam().chain == "DOCKER-USER") ipt({"-w", "-N", "DOCKER-USER"});
    CaptureLogMessages(lines_);
    mgr_ = iptables::NewManager(true, runner_, [this](std::string_view line) {
      if (line.find("-restore") != std::string_view::npos) ++restores_;
    });
    ASSERT_EQ(mgr_->Binary(), GetParam().host);
  }

  void TearDown() override {
    SetLogSink(nullptr);
    if (container_ > 0) {
      ::kill(container_, SIGKILL);
      ::waitpid(container_, nullptr, 0);
    }
    if (!netns_.Leave()) ADD_FAILURE() << "setns back";
  }

  bool inside() const { return netns_.Inside(); }

  std::string run(Argv argv, bool inContainer) {
    if (!inside()) {
      ADD_FAILURE() << "refusing to run iptables outside the test's namespace";
      return "";
    }
    if (inContainer) {
      argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(container_), "-n", "--"});
    }
    ProcessResult r = runner_.Run(argv, Capture::kStdoutAndStderr);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
  std::string ipt(Argv args, bool inContainer = false) {
    args.insert(args.begin(), inContainer ? GetParam().ns : GetParam().host);
    return run(args, inContainer);
  }

  // Docker's rules and an operator's, as a Docker host has them before the daemon first runs.
  void seed() {
    const std::string& c = GetParam().chain;
    ipt({"-w", "-A", c, "-o", "br-3f2a9c1d5e6b", "-m", "conntrack", "--ctstate",
         "RELATED,ESTABLISHED", "-j", "ACCEPT"});
    ipt({"-w", "-A", c, "-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport", "5432", "-j",
         "DROP"});
    ipt({"-w", "-t", "raw", "-A", "PREROUTING", "-d", "10.1.0.3", "!", "-i", "br-3f2a9c1d5e6b",
         "-j", "DROP"});
    ipt({"-w", "-t", "nat", "-N", "DOCKER"});
    ipt({"-w", "-t", "nat", "-A", "PREROUTING", "-m", "addrtype", "--dst-type", "LOCAL", "-j",
         "DOCKER"});
    ipt({"-w", "-t", "nat", "-A", "PREROUTING", "-i", "eth9", "-p", "tcp", "--dport", "80", "-j",
         "DNAT", "--to", "10.1.0.3:80"},
        true);
  }

  // iptables-save of the host and of the container, without its comments and counters.
  Lines save() {
    Lines out;
    for (bool inContainer : {false, true}) {
      std::string save = GetParam().host + "-save";
      if (inContainer) save = GetParam().ns + "-save";
      std::string text = run({save}, inContainer);
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.starts_with("#")) continue;
        out.push_back(std::regex_replace(line, std::regex(R"(\[\d+:\d+\])"), "[0:0]"));
      }
      out.push_back("-- container:");
    }
    return out;
  }

  Lines rules(const std::string& table, const std::string& chain, bool inContainer = false) {
    Lines out;
    std::string text = ipt({"-w", "-t", table, "-S", chain}, inContainer);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      if (line.starts_with("-A ")) out.push_back(line);
    }
    return out;
  }

  void pass(Orchestrator& o, const config::ConfigPtr& cfg) {
    restores_ = 0;
    lines_.clear();
    o.ReconcileAll(Context::Background(), cfg);
    for (const std::string& l : lines_) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  }

  SystemProcessRunner runner_;
  std::unique_ptr<iptables::Manager> mgr_;
  Engine engine_;
  Lines lines_;
  int restores_ = 0;
  pid_t container_ = 0;
  iptables::testing::PrivateNetns netns_;
};

TEST_P(OwnChainsNamespaceTest, RewriteConvergeRevokeAndRemove) {
  const std::string& c = GetParam().chain;
  seed();
  const Lines before = save();
  const Lines sharedBefore = rules("filter", c);

  // The shared way first, as a host has it before own chains are switched on.
  Orchestrator shared(engine_, *mgr_, model(kAll));
  pass(shared, model(kAll));
  ASSERT_NE(rules("filter", c), sharedBefore);

  Orchestrator own(engine_, *mgr_, model(kAll), Orchestrator::RuleApply::kOwnChains);
  pass(own, model(kAll));
  // One transaction a target: host filter, nat and raw, and the container.
  EXPECT_EQ(restores_, 4);
  // The shared chain is as before, but for the jump above Docker's rules: the copies of the
  // shared way went, all but its stateful rule, which reads the same as an operator's.
  const std::string stateful = "-A " + c + " -m state --state RELATED,ESTABLISHED -j ACCEPT";
  Lines wantShared = {stateful, "-A " + c + " -j CORVANE-FORWARD"};
  wantShared.insert(wantShared.end(), sharedBefore.begin(), sharedBefore.end());
  EXPECT_EQ(rules("filter", c), wantShared);
  const std::string f = "-A CORVANE-FORWARD ";
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD"),
            (Lines{f + "-m state --state RELATED,ESTABLISHED -j ACCEPT",
                   f + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -m comment "
                       "--comment api -j ACCEPT",
                   f + "-s 10.1.0.2/32 -p udp -m udp --dport 53 -m comment --comment dns -j ACCEPT",
                   f + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 8080 -m comment "
                       "--comment api8080 -j ACCEPT"}));
  EXPECT_EQ(rules("nat", "PREROUTING"),
            (Lines{"-A PREROUTING -j CORVANE-PREROUTING",
                   "-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER"}));
  EXPECT_EQ(rules("nat", "CORVANE-PREROUTING"),
            (Lines{"-A CORVANE-PREROUTING -i eth0 -p tcp -m tcp --dport 8080 -m comment --comment "
                   "\"iface api\" -j DNAT --to-destination 10.1.0.3:8080"}));
  EXPECT_EQ(rules("nat", "CORVANE-PREROUTING", true),
            (Lines{"-A CORVANE-PREROUTING -p tcp -m tcp --dport 80 -m comment --comment web -j "
                   "DNAT --to-destination 10.1.0.3:80"}));
  // No rule of Docker's there: the jump goes below the rules that stand there.
  EXPECT_EQ(rules("nat", "PREROUTING", true),
            (Lines{"-A PREROUTING -i eth9 -p tcp -m tcp --dport 80 -j DNAT --to-destination "
                   "10.1.0.3:80",
                   "-A PREROUTING -j CORVANE-PREROUTING"}));
  // Three policies' packets; their sources lie outside the file's networks, so no replies.
  EXPECT_EQ(rules("raw", "CORVANE-PREROUTING").size(), 3u);

  // Converged: listings only.
  pass(own, model(kAll));
  EXPECT_EQ(restores_, 0);

  // Docker moves its rules above ours: the next pass puts the jump back above them, and only it.
  ipt({"-w", "-D", c, "-j", "CORVANE-FORWARD"});
  ipt({"-w", "-A", c, "-j", "CORVANE-FORWARD"});
  pass(own, model(kAll));
  EXPECT_EQ(restores_, 1);
  EXPECT_EQ(rules("filter", c), wantShared);

  // api8080 and the container's DNAT policy leave the file: their rules go at the next pass.
  std::vector<config::PolicyConfig> fewer = {kAll[0], kAll[1], kAll[3]};
  pass(own, model(fewer));
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD"),
            (Lines{f + "-m state --state RELATED,ESTABLISHED -j ACCEPT",
                   f + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -m comment "
                       "--comment api -j ACCEPT",
                   f + "-s 10.1.0.2/32 -p udp -m udp --dport 53 -m comment --comment dns -j "
                       "ACCEPT"}));
  EXPECT_EQ(rules("raw", "CORVANE-PREROUTING").size(), 2u);
  // The container that no policy names keeps neither our chain nor the jump to it.
  const Lines all = save();
  const Lines inContainer(std::find(all.begin(), all.end(), "-- container:") + 1, all.end());
  EXPECT_EQ(rules("nat", "PREROUTING", true),
            (Lines{"-A PREROUTING -i eth9 -p tcp -m tcp --dport 80 -j DNAT --to-destination "
                   "10.1.0.3:80"}));
  for (const std::string& line : inContainer) {
    EXPECT_EQ(line.find("CORVANE-"), std::string::npos) << line;
  }
  // So --remove-rules with the file that dropped the policy leaves the tables as they were
  // before the daemon first ran, but for the shared way's stateful rule, which it says it left.
  Lines withStateful = before;
  withStateful.insert(std::find_if(withStateful.begin(), withStateful.end(),
                                   [&](const std::string& l) { return l.starts_with("-A " + c); }),
                      stateful);
  const Lines leftStateful = {
      "host filter: " + stateful +
      " (the stateful rule of the daemon's shared chains and one of yours look the same; delete "
      "it by hand if nothing needs it)"};
  std::vector<std::string> gone, left;
  EXPECT_EQ(own.RemoveRules(Context::Background(), model(fewer), gone, &left), 0);
  EXPECT_FALSE(gone.empty());
  EXPECT_EQ(left, leftStateful);
  EXPECT_EQ(save(), withStateful);

  // The shared way's copies once more, then --remove-rules' work with the whole file: the tables
  // are as they were before the daemon first ran, the stateful rule again excepted.
  pass(shared, model(kAll));
  std::vector<std::string> removed;
  left.clear();
  EXPECT_EQ(own.RemoveRules(Context::Background(), model(kAll), removed, &left), 0);
  EXPECT_FALSE(removed.empty());
  EXPECT_EQ(left, leftStateful);
  EXPECT_EQ(save(), withStateful);
  removed.clear();
  EXPECT_EQ(own.RemoveRules(Context::Background(), model(kAll), removed), 0);
  EXPECT_EQ(removed, Lines{});
}

// The default mode keeps the older rules of an edited policy beside its new ones. --remove-rules
// with the edited file takes them out by the policy's comment, with the host rules of a DNAT
// policy whose container runs by now; an operator's rules, under another comment or under the
// file's with a shape the daemon never writes, stay byte for byte.
TEST_P(OwnChainsNamespaceTest, RemoveRulesTakesOutTheOlderRulesOfEditedPolicies) {
  const std::string& c = GetParam().chain;
  seed();
  ipt({"-w", "-A", c, "-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport", "5434", "-m",
       "comment", "--comment", "api-x", "-j", "ACCEPT"});
  ipt({"-w", "-A", c, "-s", "10.1.0.2", "-p", "tcp", "--dport", "22", "-m", "comment", "--comment",
       "api", "-j", "DROP"});
  const Lines before = save();
  const std::vector<config::PolicyConfig> older = {
      policy("web", "db", 5432, "", "api"), policy("web", "", 53, "udp", "dns"),
      dnat("web", "", 80, "web"), dnat("late", "eth0", 8080, "iface api")};
  const std::vector<config::PolicyConfig> edited = {
      policy("web", "db", 5433, "", "api"), policy("web", "", 54, "udp", "dns"),
      dnat("web", "", 81, "web"), dnat("late", "eth0", 8081, "iface api")};
  engine_.gone = {"late"};
  Orchestrator shared(engine_, *mgr_, model(older));
  pass(shared, model(older));
  pass(shared, model(edited));
  EXPECT_EQ(rules("nat", "PREROUTING"),
            (Lines{"-A PREROUTING -i eth0 -p tcp -m tcp --dport 8081 -m comment --comment "
                   "\"iface api\" -j DNAT --to-destination 10.1.0.3:8081",
                   "-A PREROUTING -i eth0 -p tcp -m tcp --dport 8080 -m comment --comment "
                   "\"iface api\" -j DNAT --to-destination 10.1.0.3:8080",
                   "-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER"}));

  engine_.gone = {};  // late runs now: the file's rule for it is the container's
  std::vector<std::string> removed, left;
  EXPECT_EQ(shared.RemoveRules(Context::Background(), model(edited), removed, &left), 0);
  const std::string host = "host filter: -D " + c + " ";
  const std::string raw = "host raw: -D PREROUTING ";
  const std::string nat = "host nat: -D PREROUTING ";
  const std::string inContainer = "process " + std::to_string(container_) + " nat: -D PREROUTING ";
  // The rules of the edited file, exact copies, first in each chain; then, in the chain's order,
  // those of before under the same comments.
  EXPECT_EQ(
      removed,
      (Lines{
          host + "-p tcp -s 10.1.0.2 -d 10.1.0.3 --dport 5433 -m comment --comment api -j ACCEPT",
          host + "-p udp -s 10.1.0.2 --dport 54 -m comment --comment dns -j ACCEPT",
          host + "-p udp -s 10.1.0.2/32 --dport 53 -m comment --comment dns -j ACCEPT",
          host + "-p tcp -s 10.1.0.2/32 -d 10.1.0.3/32 --dport 5432 -m comment --comment api -j "
                 "ACCEPT",
          nat + "-i eth0 -p tcp --dport 8081 -m comment --comment \"iface api\" -j DNAT --to "
                "10.1.0.3:8081",
          nat + "-i eth0 -p tcp --dport 8080 -m comment --comment \"iface api\" -j DNAT --to "
                "10.1.0.3:8080",
          raw + "-p tcp -s 10.1.0.2 -d 10.1.0.3 --dport 5433 -m comment --comment api -j ACCEPT",
          raw + "-p udp -s 10.1.0.2 --dport 54 -m comment --comment dns -j ACCEPT",
          raw + "-p udp -s 10.1.0.2/32 --dport 53 -m comment --comment dns -j ACCEPT",
          raw + "-p tcp -s 10.1.0.2/32 -d 10.1.0.3/32 --dport 5432 -m comment --comment api -j "
                "ACCEPT",
          inContainer + "-d 0.0.0.0/0 -p tcp --dport 81 -m comment --comment web -j DNAT --to "
                        "10.1.0.3:81",
          inContainer + "-d 0.0.0.0/0 -p tcp --dport 80 -m comment --comment web -j DNAT --to "
                        "10.1.0.3:80"}));
  const std::string stateful = "-A " + c + " -m state --state RELATED,ESTABLISHED -j ACCEPT";
  EXPECT_EQ(left,
            (Lines{"host filter: " + stateful +
                       " (the stateful rule of the daemon's shared chains and one of yours look "
                       "the same; delete it by hand if nothing needs it)",
                   "host filter: rule 9 of " + c +
                       ": DROP tcp -- * * 10.1.0.2/32 0.0.0.0/0 tcp dpt:22 /* api */ (it "
                       "carries the comment of a policy of the file, but the daemon writes no "
                       "rule of its shape; delete it by hand if it is not yours)"}));
  Lines withStateful = before;
  withStateful.insert(std::find_if(withStateful.begin(), withStateful.end(),
                                   [&](const std::string& l) { return l.starts_with("-A " + c); }),
                      stateful);
  EXPECT_EQ(save(), withStateful);
  removed.clear();
  EXPECT_EQ(shared.RemoveRules(Context::Background(), model(edited), removed), 0);
  EXPECT_EQ(removed, Lines{});
}

// A daemon restarted with a file that no longer names the container: its first pass finds the
// chain that the daemon before it left there and takes it out, with its jump; the host's tables
// (the daemon's own namespace, where a "container" on the host's network runs) keep theirs. A
// restart after that writes nothing. And --remove-rules with the newer file finds what a daemon
// left for the older one.
TEST_P(OwnChainsNamespaceTest, ARestartedDaemonSweepsTheChainsOfContainersTheFileNoLongerNames) {
  seed();
  const Lines before = save();
  const Lines containerPrerouting = rules("nat", "PREROUTING", true);
  std::vector<config::PolicyConfig> fewer = {kAll[0], kAll[1], kAll[3]};
  engine_.running = {{"web", container_}, {"on-host", static_cast<int64_t>(::getpid())}};
  {
    Orchestrator first(engine_, *mgr_, model(kAll), Orchestrator::RuleApply::kOwnChains);
    pass(first, model(kAll));
  }
  ASSERT_EQ(rules("nat", "PREROUTING", true),
            plus(containerPrerouting, {"-A PREROUTING -j CORVANE-PREROUTING"}));
  const Lines hostNat = rules("nat", "CORVANE-PREROUTING");
  ASSERT_EQ(hostNat.size(), 1u);

  Orchestrator restarted(engine_, *mgr_, model(fewer), Orchestrator::RuleApply::kOwnChains);
  pass(restarted, model(fewer));
  EXPECT_EQ(rules("nat", "PREROUTING", true), containerPrerouting);
  const std::string containerSave = ipt({"-w", "-t", "nat", "-S"}, true);
  EXPECT_EQ(containerSave.find("CORVANE-"), std::string::npos) << containerSave;
  EXPECT_EQ(rules("nat", "CORVANE-PREROUTING"), hostNat) << "the daemon's own namespace is kept";
  EXPECT_EQ(rules("nat", "PREROUTING"),
            (Lines{"-A PREROUTING -j CORVANE-PREROUTING",
                   "-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER"}));
  const std::string removedLine =
      "FIREWALL: removed chain CORVANE-PREROUTING from the nat table of process " +
      std::to_string(container_) + " (container web)";
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), removedLine), 1) << removedLine;

  // Converged, and no chain of ours in the container: a restart lists and writes nothing.
  Orchestrator again(engine_, *mgr_, model(fewer), Orchestrator::RuleApply::kOwnChains);
  pass(again, model(fewer));
  EXPECT_EQ(restores_, 0);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), removedLine), 0);

  // The whole file's chains again, then --remove-rules with the file that dropped the DNAT
  // policy: the tables are as before the daemon first ran.
  {
    Orchestrator older(engine_, *mgr_, model(kAll), Orchestrator::RuleApply::kOwnChains);
    pass(older, model(kAll));
  }
  ASSERT_NE(rules("nat", "PREROUTING", true), containerPrerouting);
  Orchestrator remover(engine_, *mgr_, model(fewer));
  std::vector<std::string> removed;
  EXPECT_EQ(remover.RemoveRules(Context::Background(), model(fewer), removed), 0);
  const std::string where = "process " + std::to_string(container_) + " nat (container web): ";
  EXPECT_EQ(std::count(removed.begin(), removed.end(), where + "-X CORVANE-PREROUTING"), 1);
  EXPECT_EQ(save(), before);
}

// Whether an iptables-save line is one of the daemon's: its chains' declarations and rules, and
// the jumps to them.
bool ours(const std::string& line) {
  for (const char* chain : {"CORVANE-FORWARD", "CORVANE-PREROUTING"}) {
    const std::string name = chain;
    if (line.starts_with(":" + name + " ") || line.starts_with("-A " + name + " ") ||
        line.ends_with(" -j " + name)) {
      return true;
    }
  }
  return false;
}

Lines theirs(const Lines& saved) {
  Lines out;
  for (const std::string& l : saved) {
    if (!ours(l)) out.push_back(l);
  }
  return out;
}

// An operator's rules above Docker's, their stateful rule, and their chains named like parts of
// ours (one with a rule, one referenced from INPUT, one in the container): the passes and
// --remove-rules leave every one of them as it was, and the policies' changes still take effect.
TEST_P(OwnChainsNamespaceTest, TheOperatorsRulesAndChainsStayAsTheyWere) {
  const std::string& c = GetParam().chain;
  seed();
  const std::string drop =
      "-A " + c + " -s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 8080 -j DROP";
  const std::string stateful = "-A " + c + " -m state --state RELATED,ESTABLISHED -j ACCEPT";
  ipt({"-w", "-I", c, "1", "-m", "state", "--state", "RELATED,ESTABLISHED", "-j", "ACCEPT"});
  ipt({"-w", "-I", c, "1", "-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport", "8080", "-j",
       "DROP"});
  ipt({"-w", "-N", "CORVANE-FORWARD-1"});
  ipt({"-w", "-A", "CORVANE-FORWARD-1", "-s", "10.9.9.9", "-j", "DROP"});
  ipt({"-w", "-N", "CORVANE-FORWARD-2"});
  ipt({"-w", "-A", "CORVANE-FORWARD-2", "-p", "udp", "--dport", "514", "-j", "ACCEPT"});
  ipt({"-w", "-A", "INPUT", "-j", "CORVANE-FORWARD-2"});
  ipt({"-w", "-t", "nat", "-N", "CORVANE-PREROUTING-1"});
  ipt({"-w", "-t", "nat", "-N", "CORVANE-PREROUTING-3"}, true);
  ipt({"-w", "-t", "nat", "-A", "CORVANE-PREROUTING-3", "-j", "RETURN"}, true);
  const Lines before = save();
  const Lines sharedBefore = rules("filter", c);

  Orchestrator own(engine_, *mgr_, model(kAll), Orchestrator::RuleApply::kOwnChains);
  pass(own, model(kAll));
  EXPECT_EQ(restores_, 4);
  // The jump stands below the operator's rules and above Docker's first.
  Lines wantShared = sharedBefore;
  wantShared.insert(wantShared.begin() + 2, "-A " + c + " -j CORVANE-FORWARD");
  EXPECT_EQ(rules("filter", c), wantShared);
  ASSERT_EQ(wantShared[0], drop);
  ASSERT_EQ(wantShared[1], stateful);
  const std::string f = "-A CORVANE-FORWARD ";
  const Lines allForward = {
      f + "-m state --state RELATED,ESTABLISHED -j ACCEPT",
      f + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -m comment --comment api -j "
          "ACCEPT",
      f + "-s 10.1.0.2/32 -p udp -m udp --dport 53 -m comment --comment dns -j ACCEPT",
      f + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 8080 -m comment --comment api8080 "
          "-j ACCEPT"};
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD"), allForward);
  EXPECT_EQ(theirs(save()), before);

  // Converged: nothing written.
  pass(own, model(kAll));
  EXPECT_EQ(restores_, 0);

  // A policy change takes effect, and theirs stay.
  std::vector<config::PolicyConfig> fewer = {kAll[0], kAll[2], kAll[3]};
  pass(own, model(fewer));
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD"), (Lines{allForward[0], allForward[1]}));
  EXPECT_EQ(rules("filter", c), wantShared);
  EXPECT_EQ(theirs(save()), before);

  // --remove-rules takes what is ours and says what it left and why.
  std::vector<std::string> removed, left;
  EXPECT_EQ(own.RemoveRules(Context::Background(), model(fewer), removed, &left), 0);
  EXPECT_FALSE(removed.empty());
  const std::string process = "process " + std::to_string(container_) + " nat: ";
  EXPECT_EQ(left,
            (Lines{"host filter: chain CORVANE-FORWARD-1 (not ours: CORVANE-FORWARD does not jump "
                   "to it as one of its parts)",
                   "host filter: chain CORVANE-FORWARD-2 (not ours: it is referenced from INPUT)",
                   "host filter: " + stateful +
                       " (the stateful rule of the daemon's shared chains and one of yours look "
                       "the same; delete it by hand if nothing needs it)",
                   "host nat: chain CORVANE-PREROUTING-1 (not ours: CORVANE-PREROUTING does not "
                   "jump to it as one of its parts)",
                   process + "chain CORVANE-PREROUTING-3 (not ours: CORVANE-PREROUTING does not "
                             "jump to it as one of its parts)"}));
  EXPECT_EQ(save(), before);
  removed.clear();
  EXPECT_EQ(own.RemoveRules(Context::Background(), model(fewer), removed), 0);
  EXPECT_EQ(removed, Lines{});
  EXPECT_EQ(save(), before);
}

// iptables' wildcard: "veth+" is listed back as written, so its host DNAT rule stays single in
// both ways of writing rules; "+" alone (listed back as no interface) is refused, with no rule.
TEST_P(OwnChainsNamespaceTest, AWildcardInterfaceStaysSingleAndPlusAloneIsRefused) {
  seed();
  const Lines before = save();
  auto cfg = model({dnat("gone", "veth+", 8081, "wild"), dnat("gone", "+", 8082, "every")});
  const std::string refused =
      "FIREWALL: ERROR policy[1] iface \"+\": \"+\" alone stands for every interface; name the "
      "host interface, or the start of its name followed by \"+\"; no rule";
  for (Orchestrator::RuleApply apply :
       {Orchestrator::RuleApply::kBatch, Orchestrator::RuleApply::kOwnChains}) {
    const bool own = apply == Orchestrator::RuleApply::kOwnChains;
    SCOPED_TRACE(own ? "own chains" : "batch");
    Orchestrator o(engine_, *mgr_, cfg, apply);
    for (int n = 0; n < 2; ++n) {
      lines_.clear();
      EXPECT_EQ(o.ReconcileAll(Context::Background(), cfg), 1);
      EXPECT_EQ(std::count(lines_.begin(), lines_.end(), refused), 1) << refused;
    }
    const std::string chain = own ? "CORVANE-PREROUTING" : "PREROUTING";
    Lines want = {"-A " + chain +
                  " -i veth+ -p tcp -m tcp --dport 8081 -m comment --comment wild -j DNAT "
                  "--to-destination 10.1.0.3:8081"};
    if (!own) want.push_back("-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER");
    EXPECT_EQ(rules("nat", chain), want);
    std::vector<std::string> removed;
    EXPECT_EQ(o.RemoveRules(Context::Background(), cfg, removed), 1) << "policy[1]'s ERROR";
    EXPECT_EQ(save(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, OwnChainsNamespaceTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::firewall
