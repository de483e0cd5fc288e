// The policy phase against real iptables, rule by rule and in batches, on the same chains in
// network namespaces the test makes: the test thread moves into a fresh namespace (its
// children inherit it) and returns at the end; a "container" is a forked child in a second
// fresh namespace. Both paths must leave every chain rule for rule the same.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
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

// The Engine of the pass: the container "web" runs as `pid`; "gone" has no process.
class Engine : public FakeEngine {
 public:
  Result<int64_t> GetContainerPID(const Context&, const std::string& container,
                                  const std::string&) override {
    if (container == "gone") return Error("container gone is not running");
    return pid;
  }
};

class BatchNamespaceTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    iptables::testing::EnterForFlavour(netns_, GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam().chain == "DOCKER-USER") ipt({"-w", "-N", "DOCKER-USER"});
    container_ = startContainer();
    ASSERT_NE(container_, 0);
    engine_.pid = container_;
    CaptureLogMessages(lines_);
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

  // Runs the flavour's program in the test's namespace, or in the container's with `inPid`.
  std::string ipt(const Argv& args, bool inContainer = false) {
    if (!inside()) {
      ADD_FAILURE() << "refusing to run iptables outside the test's namespace";
      return "";
    }
    Argv argv = {GetParam().host};
    if (inContainer)
      argv = {"nsenter", "-t", std::to_string(container_), "-n", "--", GetParam().ns};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runner_.Run(argv, Capture::kStdoutAndStderr);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }

  pid_t startContainer() { return iptables::testing::StartNamespaceProcess(); }

  // The chains as a pass finds them: older copies under other comments, the operator's own
  // rules with a policy's fields, Docker's bridge rule, a rule of a policy no longer in the file.
  void seed() {
    const std::string& c = GetParam().chain;
    ipt({"-w", "-F", c});
    ipt({"-w", "-t", "nat", "-F", "PREROUTING"});
    ipt({"-w", "-t", "nat", "-F", "PREROUTING"}, true);
    // Engine 28's drop for db's address from outside its bridge.
    ipt({"-w", "-t", "raw", "-F", "PREROUTING"});
    ipt({"-w", "-t", "raw", "-A", "PREROUTING", "-d", "10.1.0.3", "!", "-i", "br-3f2a9c1d5e6b",
         "-j", "DROP"});
    const Argv fields = {"-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport", "5432"};
    auto add = [&](Argv head, const Argv& tail, bool inContainer = false) {
      head.insert(head.end(), tail.begin(), tail.end());
      ipt(head, inContainer);
    };
    add({"-w", "-A", c}, {"-o", "br-3f2a9c1d5e6b", "-m", "conntrack", "--ctstate",
                          "RELATED,ESTABLISHED", "-j", "ACCEPT"});
    add({"-w", "-A", c}, fields);
    ipt({"-w", "-A", c, "-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport", "5432", "-m",
         "comment", "--comment", "old name", "-j", "ACCEPT"});
    add({"-w", "-A", c},
        {"-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport", "5432", "-j", "DROP"});
    add({"-w", "-A", c}, {"-i", "eth9", "-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport",
                          "5432", "-m", "comment", "--comment", "api", "-j", "ACCEPT"});
    add({"-w", "-A", c}, {"-s", "10.1.0.2", "-p", "udp", "--dport", "53", "-m", "comment",
                          "--comment", "dns", "-j", "ACCEPT"});
    add({"-w", "-A", c}, {"-s", "10.1.0.9", "-p", "tcp", "--dport", "22", "-m", "comment",
                          "--comment", "gone from the file", "-j", "ACCEPT"});
    add({"-w", "-t", "nat", "-A", "PREROUTING"},
        {"-i", "eth0", "-p", "tcp", "--dport", "8080", "-m", "comment", "--comment", "iface api",
         "-j", "DNAT", "--to", "10.1.0.3:8080"});
    add({"-w", "-t", "nat", "-A", "PREROUTING"}, {"-p", "tcp", "--dport", "8080", "-m", "comment",
                                                  "--comment", "iface api", "-j", "RETURN"});
    add({"-w", "-t", "nat", "-A", "PREROUTING"},
        {"-d", "0.0.0.0/0", "-p", "tcp", "--dport", "80", "-m", "comment", "--comment", "web", "-j",
         "DNAT", "--to", "10.1.0.3:80"},
        true);
    add({"-w", "-t", "nat", "-A", "PREROUTING"},
        {"-i", "eth9", "-p", "tcp", "--dport", "80", "-m", "comment", "--comment", "web", "-j",
         "DNAT", "--to", "10.1.0.3:80"},
        true);
  }

  config::ConfigPtr model(bool withBadPolicy = false) {
    config::NetworksConfig m;
    m.IPs["10.1.0.2"] = config::IPConfig{"10.1.0.2", "web", "", ""};
    m.IPs["10.1.0.3"] = config::IPConfig{"10.1.0.3", "db", "", ""};
    auto policy = [](std::string from, std::string to, int64_t port, std::string proto,
                     std::string service) {
      config::PolicyConfig p;
      p.From = std::move(from);
      p.To = std::move(to);
      p.Port = port;
      p.Proto = std::move(proto);
      p.ServiceName = std::move(service);
      return p;
    };
    auto dnat = [&](std::string selector, std::string iface, int64_t port, std::string service) {
      config::PolicyConfig p = policy("", "db", port, "", std::move(service));
      p.Nat = "dnat";
      p.Selector = std::move(selector);
      p.Iface = std::move(iface);
      return p;
    };
    m.Policies = {
        policy("web", "db", 5432, "", "api"),
        policy("web", "", 53, "udp", "dns"),
        dnat("web", "", 80, "web"),
        policy("10.1.0.2", "db", 8080, "", "api8080"),
        dnat("gone", "eth0", 8080, "iface api"),
        dnat("gone", "eth0", 9090, "iface new"),
        policy("web", "db", 7000, "", "say \"hi\" \\ there"),
        // The same fields as the first policy under another name: it takes that rule over.
        policy("::ffff:10.1.0.2", "db", 5432, "tcp", "api again"),
    };
    // A target ending in .0 stands for its /24 block, which iptables refuses as a DNAT
    // destination: that fails the host nat chain's whole transaction.
    if (withBadPolicy) {
      config::PolicyConfig bad = dnat("gone", "eth0", 1, "bad");
      bad.To = "10.1.2.0";
      m.Policies.insert(m.Policies.begin() + 1, bad);
    }
    return std::make_shared<const config::NetworksConfig>(std::move(m));
  }

  // The rules of every chain a pass touches, as "-A ..." lines.
  Lines state() {
    Lines out;
    auto take = [&](const std::string& text) {
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.starts_with("-A ")) out.push_back(line);
      }
    };
    take(ipt({"-w", "-S", GetParam().chain}));
    take(ipt({"-w", "-t", "nat", "-S", "PREROUTING"}));
    out.push_back("container:");
    take(ipt({"-w", "-t", "nat", "-S", "PREROUTING"}, true));
    out.push_back("raw:");
    take(ipt({"-w", "-t", "raw", "-S", "PREROUTING"}));
    return out;
  }

  // Seeds the chains, runs `passes` passes in the given mode, and returns the state after
  // each pass and the log.
  std::vector<Lines> runPasses(Orchestrator::RuleApply apply, int passes, Lines& log,
                               bool withBadPolicy = false) {
    seed();
    lines_.clear();
    auto mgr = iptables::NewManager(false);
    EXPECT_EQ(mgr->Binary(), GetParam().host);
    auto cfg = model(withBadPolicy);
    Orchestrator o(engine_, *mgr, cfg, apply);
    std::vector<Lines> states;
    for (int i = 0; i < passes; ++i) {
      o.ReconcileAll(Context::Background(), cfg);
      states.push_back(state());
    }
    log = lines_;
    return states;
  }

  SystemProcessRunner runner_;
  Engine engine_;
  Lines lines_;
  pid_t container_ = 0;
  iptables::testing::PrivateNetns netns_;
};

TEST_P(BatchNamespaceTest, BatchLeavesEveryChainAsThePerRulePathDoes) {
  Lines perRuleLog, batchLog;
  std::vector<Lines> perRule = runPasses(Orchestrator::RuleApply::kPerRule, 2, perRuleLog);
  std::vector<Lines> batch = runPasses(Orchestrator::RuleApply::kBatch, 2, batchLog);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], perRule[0]);
  EXPECT_EQ(batch[1], perRule[1]);
  EXPECT_EQ(batchLog, perRuleLog);
  // Docker's bridge rule stands first: the first pass puts every rule of the daemon's above it;
  // a repeat pass leaves the chains as they are.
  EXPECT_EQ(perRule[1], perRule[0]);
  const std::string& c = GetParam().chain;
  const std::string a = "-A " + c + " ";
  EXPECT_EQ(perRule[0],
            (Lines{
                a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -m comment "
                    "--comment \"api again\" -j ACCEPT",
                a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 7000 -m comment "
                    "--comment \"say \\\"hi\\\" \\\\ there\" -j ACCEPT",
                a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 8080 -m comment "
                    "--comment api8080 -j ACCEPT",
                a + "-s 10.1.0.2/32 -p udp -m udp --dport 53 -m comment --comment dns -j ACCEPT",
                a + "-m state --state RELATED,ESTABLISHED -j ACCEPT",
                a + "-o br-3f2a9c1d5e6b -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432",
                a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -j DROP",
                a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -i eth9 -p tcp -m tcp --dport 5432 -m comment "
                    "--comment api -j ACCEPT",
                a + "-s 10.1.0.9/32 -p tcp -m tcp --dport 22 -m comment --comment \"gone from the "
                    "file\" -j ACCEPT",
                "-A PREROUTING -i eth0 -p tcp -m tcp --dport 9090 -m comment --comment \"iface "
                "new\" -j DNAT --to-destination 10.1.0.3:9090",
                "-A PREROUTING -i eth0 -p tcp -m tcp --dport 8080 -m comment --comment \"iface "
                "api\" -j DNAT --to-destination 10.1.0.3:8080",
                "-A PREROUTING -p tcp -m tcp --dport 8080 -m comment --comment \"iface api\" -j "
                "RETURN",
                "container:",
                "-A PREROUTING -p tcp -m tcp --dport 80 -m comment --comment web -j DNAT "
                "--to-destination 10.1.0.3:80",
                "-A PREROUTING -i eth9 -p tcp -m tcp --dport 80 -m comment --comment web -j DNAT "
                "--to-destination 10.1.0.3:80",
                "raw:",
                // Each forward policy's packets, on any interface: their sources lie outside
                // the file's networks, whose replies no drop names. "api again" took api's over.
                "-A PREROUTING -s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -m comment "
                "--comment \"api again\" -j ACCEPT",
                "-A PREROUTING -s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 7000 -m comment "
                "--comment \"say \\\"hi\\\" \\\\ there\" -j ACCEPT",
                "-A PREROUTING -s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 8080 -m comment "
                "--comment api8080 -j ACCEPT",
                "-A PREROUTING -s 10.1.0.2/32 -p udp -m udp --dport 53 -m comment --comment dns -j "
                "ACCEPT",
                "-A PREROUTING -d 10.1.0.3/32 ! -i br-3f2a9c1d5e6b -j DROP",
            }));
}

// One policy that iptables refuses fails its chain's transaction: the chain then gets its rules
// one by one, the bad policy fails alone, and the chains end as the per-rule path leaves them.
TEST_P(BatchNamespaceTest, AFailedTransactionFallsBackToRuleByRule) {
  Lines perRuleLog, batchLog;
  std::vector<Lines> perRule = runPasses(Orchestrator::RuleApply::kPerRule, 1, perRuleLog, true);
  std::vector<Lines> batch = runPasses(Orchestrator::RuleApply::kBatch, 1, batchLog, true);
  EXPECT_EQ(batch, perRule);
  auto errors = [](const Lines& log, const std::string& prefix) {
    Lines out;
    for (const std::string& l : log) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  };
  const std::string bad =
      "FIREWALL: ERROR inserting interface PREROUTING rule: iptables -w -t nat -I PREROUTING -i "
      "eth0 -p tcp --dport 1 -m comment --comment bad -j DNAT --to 10.1.2.0/24:1 failed: exit "
      "status 2\noutput: ";
  Lines perRuleErrors = errors(perRuleLog, "FIREWALL: ERROR");
  ASSERT_EQ(perRuleErrors.size(), 1u);
  EXPECT_TRUE(perRuleErrors[0].starts_with(bad)) << perRuleErrors[0];
  // The failed transaction is a warning: the rules one by one follow, and only the bad policy
  // fails.
  EXPECT_EQ(errors(batchLog, "FIREWALL: ERROR"), perRuleErrors);
  Lines fallbacks = errors(batchLog, "FIREWALL: WARNING applying the rules");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_TRUE(fallbacks[0].starts_with(
      "FIREWALL: WARNING applying the rules of the host's nat PREROUTING chain in one "
      "transaction failed, applying them one by one: iptables-restore of nat PREROUTING failed: "
      "exit status "))
      << fallbacks[0];
  EXPECT_NE(fallbacks[0].find("\noutput: "), std::string::npos);
  // Every other line is the per-rule path's, in the same order.
  Lines rest;
  for (const std::string& l : batchLog) {
    if (!l.starts_with("FIREWALL: ERROR") && !l.starts_with("FIREWALL: WARNING applying the rules"))
      rest.push_back(l);
  }
  Lines perRuleRest;
  for (const std::string& l : perRuleLog) {
    if (!l.starts_with("FIREWALL: ERROR")) perRuleRest.push_back(l);
  }
  EXPECT_EQ(rest, perRuleRest);
}

// The forwarding chain as Docker leaves it, with a rule of the operator's among Docker's.
const std::vector<Argv> kForeignRules = {
    {"-j", "DOCKER-ISOLATION-STAGE-1"},
    {"-o", "docker0", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
    {"-o", "docker0", "-j", "DOCKER"},
    {"-i", "docker0", "!", "-o", "docker0", "-j", "ACCEPT"},
    {"-s", "10.1.0.2", "-d", "10.1.0.3", "-p", "tcp", "--dport", "5432", "-j", "DROP"},
    {"-i", "docker0", "-o", "docker0", "-j", "ACCEPT"},
};

// What another program does to the chain meanwhile, as Docker does when it creates networks
// and starts containers: it moves its jump to the top and inserts and deletes rules of its own
// (one at a position), until the file `stop` appears; then it writes how many rounds it made.
std::string writerScript(const std::string& ipt, const std::string& chain,
                         const std::string& stop) {
  const std::string c = ipt + " -w ";
  return "n=0\n"
         "while [ ! -e " +
         stop +
         " ]; do\n"
         "  a=192.0.2.$((n % 200 + 1))\n"
         "  " +
         c + "-D " + chain + " -j DOCKER-ISOLATION-STAGE-1 && " + c + "-I " + chain +
         " -j DOCKER-ISOLATION-STAGE-1 || exit 1\n"
         "  " +
         c + "-I " + chain +
         " -o br-race0 -j DOCKER || exit 1\n"
         "  " +
         c + "-I " + chain +
         " 2 -s $a -j DROP || exit 1\n"
         "  " +
         c + "-D " + chain +
         " -o br-race0 -j DOCKER || exit 1\n"
         "  " +
         c + "-D " + chain +
         " -s $a -j DROP || exit 1\n"
         "  n=$((n + 1))\n"
         "done\n"
         "echo $n > " +
         stop + ".rounds\n";
}

// Two policies with the same fields under two comments (each pass replaces one by the other)
// and one more; with the writer's moves, every pass deletes older copies.
config::ConfigPtr raceModel() {
  config::NetworksConfig m;
  m.IPs["10.1.0.2"] = config::IPConfig{"10.1.0.2", "web", "", ""};
  m.IPs["10.1.0.3"] = config::IPConfig{"10.1.0.3", "db", "", ""};
  auto policy = [](std::string from, std::string to, int64_t port, std::string service) {
    config::PolicyConfig p;
    p.From = std::move(from);
    p.To = std::move(to);
    p.Port = port;
    p.ServiceName = std::move(service);
    return p;
  };
  m.Policies = {policy("web", "db", 5432, "api"), policy("web", "", 53, "dns"),
                policy("web", "db", 5432, "api again")};
  return std::make_shared<const config::NetworksConfig>(std::move(m));
}

// 100 passes of each path while the writer edits the chain: every rule that is not the
// daemon's is still there, once, and the daemon's rules are single; a last pass without the
// writer puts them above Docker's first rule again.
TEST_P(BatchNamespaceTest, ASecondWriterLosesNoRuleAndOursStaySingle) {
  const std::string& c = GetParam().chain;
  for (const char* chain : {"DOCKER", "DOCKER-ISOLATION-STAGE-1"}) ipt({"-w", "-N", chain});
  const std::string a = "-A " + c + " ";
  const Lines foreign = {
      a + "-j DOCKER-ISOLATION-STAGE-1",
      a + "-o docker0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
      a + "-o docker0 -j DOCKER",
      a + "-i docker0 ! -o docker0 -j ACCEPT",
      a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -j DROP",
      a + "-i docker0 -o docker0 -j ACCEPT",
  };
  const Lines ours = {
      a + "-s 10.1.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -m comment --comment "
          "\"api again\" -j ACCEPT",
      a + "-s 10.1.0.2/32 -p tcp -m tcp --dport 53 -m comment --comment dns -j ACCEPT",
      a + "-m state --state RELATED,ESTABLISHED -j ACCEPT",
  };
  for (Orchestrator::RuleApply apply :
       {Orchestrator::RuleApply::kPerRule, Orchestrator::RuleApply::kBatch}) {
    SCOPED_TRACE(apply == Orchestrator::RuleApply::kBatch ? "batch" : "per rule");
    ipt({"-w", "-F", c});
    for (const Argv& rule : kForeignRules) {
      Argv args = {"-w", "-A", c};
      args.insert(args.end(), rule.begin(), rule.end());
      ipt(args);
    }
    char dir[] = "/tmp/race_writer.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string stop = std::string(dir) + "/stop";
    const std::string script = writerScript(GetParam().host, c, stop);
    pid_t writer = ::fork();
    if (writer == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(writer, 0);
    lines_.clear();
    auto mgr = iptables::NewManager(false);
    auto cfg = raceModel();
    Orchestrator o(engine_, *mgr, cfg, apply);
    for (int pass = 0; pass < 100; ++pass) o.ReconcileAll(Context::Background(), cfg);
    { std::ofstream(stop.c_str()) << "stop\n"; }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the writer found one of its own rules missing";
    std::ifstream roundsFile(stop + ".rounds");
    int rounds = 0;
    roundsFile >> rounds;
    EXPECT_GE(rounds, 10) << "the writer hardly ran during the passes";
    for (const char* f : {"/stop", "/stop.rounds"}) ::unlink((std::string(dir) + f).c_str());
    ::rmdir(dir);
    Lines errors;
    for (const std::string& l : lines_) {
      if (l.find("ERROR") != std::string::npos || l.starts_with("FIREWALL: WARNING applying")) {
        errors.push_back(l);
      }
    }
    EXPECT_EQ(errors, Lines{});

    Lines chain;
    for (const std::string& l : state()) {
      if (l.starts_with(a)) chain.push_back(l);
    }
    Lines others, mine;
    for (const std::string& l : chain) {
      bool isOurs = std::find(ours.begin(), ours.end(), l) != ours.end();
      (isOurs ? mine : others).push_back(l);
    }
    Lines foreignSorted = foreign, othersSorted = others, oursSorted = ours;
    std::sort(foreignSorted.begin(), foreignSorted.end());
    std::sort(othersSorted.begin(), othersSorted.end());
    std::sort(oursSorted.begin(), oursSorted.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(othersSorted, foreignSorted);
    EXPECT_EQ(mine, oursSorted);

    // Without the writer, one more pass leaves ours on top and Docker's in their order.
    o.ReconcileAll(Context::Background(), cfg);
    chain.clear();
    for (const std::string& l : state()) {
      if (l.starts_with(a)) chain.push_back(l);
    }
    ASSERT_EQ(chain.size(), foreign.size() + ours.size());
    Lines top(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(ours.size()));
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, oursSorted);
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, BatchNamespaceTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::firewall
