// The Manager against real iptables, each test inside network namespaces of its own: the test
// thread moves into a fresh namespace (children it starts inherit it) and returns to its own
// one at the end, and a "container" is a forked child living in a second fresh namespace.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "common/process.h"
#include "iptables/flavours_test.h"
#include "iptables/iptables.h"
#include "iptables/rule.h"

namespace corvane::iptables {
namespace {

using testing::Flavour;
using testing::kFlavours;
// The inode number tells namespaces apart: two paths with the same number lead to the same one.
// The callers take 0 to mean that it could not be read.
ino_t netnsInode(const char* path) { return testing::NetnsInode(path); }

// Runs each test once per flavour. SetUp moves the thread into a fresh namespace and builds the
// Manager there; the tests then read the kernel's tables back through rules() and compare them
// with whole expected lists. Because the tables start out empty, a stray or doubled rule shows as
// a difference.
class NamespaceTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    testing::EnterForFlavour(netns_, GetParam());
    // A skip or a fatal failure inside the helper returns from the helper alone, so SetUp has to
    // look for it before it goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!runner_.Run({"nsenter", "--version"}, Capture::kStdoutAndStderr).ok()) {
      GTEST_SKIP() << "nsenter is not installed";
    }
    // The chain has to exist before NewManager is called, because the probe that looks for it runs
    // there.
    if (GetParam().chain == "DOCKER-USER") {
      // The legacy program is chosen where its tables hold Docker's chain.
      ipt({"-w", "-N", "DOCKER-USER"});
    }
    ASSERT_TRUE(insideOwnNamespace());
    mgr_ = NewManager(false);
    // Stops the test if the probe chose the other program; the expectations that follow would
    // otherwise be checked against the wrong flavour.
    ASSERT_EQ(mgr_->Binary(), GetParam().host);
  }

  void TearDown() override {
    // GoogleTest calls TearDown after a failed or skipped SetUp too, when this list is still
    // empty. The wait reaps each child, so that none is left as a zombie.
    for (pid_t pid : containers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!netns_.Leave()) ADD_FAILURE() << "setns back: " << std::strerror(errno);
  }

  // The test thread is in a namespace other than the one it started in.
  bool insideOwnNamespace() const { return netns_.Inside(); }

  // Runs the flavour's host program in the test's namespace; aborts the test elsewhere.
  std::string ipt(std::vector<std::string> args) {
    // Records a failure and returns an empty string without starting the program, so the rules of
    // the machine itself are not touched.
    if (!insideOwnNamespace()) {
      ADD_FAILURE() << "refusing to run iptables outside the test's namespace";
      return "";
    }
    // The arguments are a copy, so the program's name can be put in front without changing the
    // caller's list.
    args.insert(args.begin(), GetParam().host);
    ProcessResult r = runner_.Run(args, Capture::kStdoutAndStderr);
    // The method returns a value, so the fatal ASSERT form cannot be used; a failed command is
    // recorded and the test goes on.
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }

  // The rules of `chain` as "-A ..." lines (iptables -S), without the chain's policy line.
  std::vector<std::string> rules(const std::string& table, const std::string& chain,
                                 pid_t container = 0) {
    // The same words serve both cases; for a container they follow nsenter and the flavour's
    // program for namespaces.
    std::vector<std::string> args = {"-w", "-t", table, "-S", chain};
    std::string out;
    if (container == 0) {
      out = ipt(args);
    } else {
      std::vector<std::string> argv = {"nsenter", "-t", std::to_string(container),
                                       "-n",      "--", GetParam().ns};
      argv.insert(argv.end(), args.begin(), args.end());
      ProcessResult r = runner_.Run(argv, Capture::kStdoutAndStderr);
      EXPECT_TRUE(r.ok()) << r.output;
      out = r.output;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // Each pass takes the text up to the next newline. For "-P FORWARD ACCEPT\n-A FORWARD -j
    // DROP\n" the first newline is at 17, the next line starts at 18, and only that second line is
    // kept. Text after the last newline would be dropped.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = out.substr(start, end - start);
      if (line.starts_with("-A ")) lines.push_back(line);
    }
    return lines;
  }

  // A process in a network namespace of its own, killed at the end of the test.
  pid_t startContainer() {
    pid_t pid = testing::StartNamespaceProcess();
    if (pid == 0) return 0;
    // Recorded before the checks below, so that TearDown ends the child even when this method
    // returns 0.
    containers_.push_back(pid);
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    ino_t inode = netnsInode(path.c_str());
    // Three cases make the child useless: its namespace cannot be read, it is the one the test
    // thread started in, or it is the one the test runs in. The path uses thread-self because a
    // network namespace belongs to a thread, not to the whole process.
    if (inode == 0 || inode == netns_.OwnInode() ||
        inode == netnsInode("/proc/thread-self/ns/net")) {
      return 0;
    }
    return pid;
  }

  // Starts real programs. Children inherit the calling thread's namespace, so these commands act
  // on the test's own tables.
  SystemProcessRunner runner_;
  // Built at the end of SetUp, so it stays null when SetUp stops early.
  std::unique_ptr<Manager> mgr_;
  testing::PrivateNetns netns_;
  // Children that TearDown kills and reaps; a test that ends one itself has to take it out of this
  // list.
  std::vector<pid_t> containers_;
};

// The probe of the nft flavour's namespace, which holds no legacy table, creates none.
TEST_P(NamespaceTest, ProbeLeavesNoLegacyTableBehind) {
  // The kernel lists its legacy tables here, one name per line, for the namespace of the reading
  // thread. A file that cannot be opened reads as an empty string.
  std::ifstream in("/proc/thread-self/net/ip_tables_names");
  std::string tables((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (GetParam().chain == "FORWARD") {
    EXPECT_EQ(tables, "");
  } else {
    EXPECT_EQ(tables, "filter\n");  // made by the test's own DOCKER-USER chain
  }
}

// The same call three times must leave one rule. The expected line is in iptables' wording, which
// adds /32 and "-m tcp" and quotes a comment with a space, so an older copy has to be recognised
// in a form other than the one it was written in.
TEST_P(NamespaceTest, ForwardRuleStaysSingle) {
  const std::string& chain = GetParam().chain;
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(
        mgr_->InsertForwardAccept(chain, "10.0.0.1", "10.0.0.9", "tcp", "", "80", "web api").ok());
  }
  EXPECT_EQ(rules("filter", chain),
            (std::vector<std::string>{"-A " + chain +
                                      " -s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 80 -m "
                                      "comment --comment \"web api\" -j ACCEPT"}));
}

// Older copies at the top and further down, under other comments: the new rule (inserted
// before they go) is the one left, at the top.
TEST_P(NamespaceTest, NewRuleReplacesOlderCopiesAboveAndBelowOthers) {
  const std::string& chain = GetParam().chain;
  // Appends a rule that differs from the new one in its comment alone.
  auto copy = [&](const std::string& comment) {
    ipt({"-w", "-A", chain, "-s", "10.0.0.1", "-d", "10.0.0.9", "-p", "tcp", "--dport", "80", "-m",
         "comment", "--comment", comment, "-j", "ACCEPT"});
  };
  copy("old one");
  ipt({"-w", "-A", chain, "-s", "10.0.0.2", "-p", "tcp", "--dport", "80", "-m", "comment",
       "--comment", "other", "-j", "ACCEPT"});
  copy("old two");
  copy("old three");
  ASSERT_TRUE(
      mgr_->InsertForwardAccept(chain, "10.0.0.1", "10.0.0.9", "tcp", "", "80", "web").ok());
  EXPECT_EQ(rules("filter", chain),
            (std::vector<std::string>{
                "-A " + chain +
                    " -s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 80 -m comment "
                    "--comment web -j ACCEPT",
                "-A " + chain +
                    " -s 10.0.0.2/32 -p tcp -m tcp --dport 80 -m comment --comment other -j "
                    "ACCEPT"}));
}

TEST_P(NamespaceTest, NewDnatRuleReplacesItsOlderCopyAtTheTop) {
  pid_t container = startContainer();
  ASSERT_NE(container, 0);
  // Puts the older copy there with iptables itself, in the container's namespace, so that the
  // Manager meets a rule it did not insert in this test.
  ASSERT_TRUE(runner_
                  .Run({"nsenter",      "-t",         std::to_string(container),
                        "-n",           "--",         GetParam().ns,
                        "-w",           "-t",         "nat",
                        "-A",           "PREROUTING", "-d",
                        "0.0.0.0/0",    "-p",         "tcp",
                        "--dport",      "80",         "-m",
                        "comment",      "--comment",  "web",
                        "-j",           "DNAT",       "--to",
                        "172.18.0.5:80"},
                       Capture::kStdoutAndStderr)
                  .ok());
  ASSERT_TRUE(mgr_->InsertPreroutingRuleInContainer(container, "0.0.0.0/0", "tcp", "80",
                                                    "172.18.0.5", "80", "web")
                  .ok());
  EXPECT_EQ(rules("nat", "PREROUTING", container),
            (std::vector<std::string>{"-A PREROUTING -p tcp -m tcp --dport 80 -m comment --comment "
                                      "web -j DNAT --to-destination 172.18.0.5:80"}));
}

// Rules of the operator's with the protocol, addresses and port of a policy: another target,
// an interface or a conntrack state. None of them is an older copy of the policy's rule.
TEST_P(NamespaceTest, OperatorRulesWithAPolicysFieldsSurvivePasses) {
  const std::string& chain = GetParam().chain;
  const std::vector<std::string> fields = {"-s", "10.0.0.1", "-d",      "10.0.0.9",
                                           "-p", "tcp",      "--dport", "80"};
  // The tails differ from the policy's rule in the target or in an extra match. The last two even
  // carry its comment "web", so the comment and the shared fields are not enough to call a rule a
  // copy.
  const std::vector<std::vector<std::string>> own = {
      {"-j", "DROP"},
      {"-j", "REJECT"},
      {"-j", "LOG"},
      {"-j", "RETURN"},
      {"-i", "eth9", "-m", "comment", "--comment", "web", "-j", "ACCEPT"},
      {"-m", "conntrack", "--ctstate", "NEW", "-m", "comment", "--comment", "web", "-j", "ACCEPT"},
  };
  for (const auto& tail : own) {
    std::vector<std::string> args = {"-w", "-A", chain};
    args.insert(args.end(), fields.begin(), fields.end());
    args.insert(args.end(), tail.begin(), tail.end());
    ipt(args);
  }
  // Read back from iptables, so the comparison at the end does not depend on how each tail is
  // spelled in a listing.
  const std::vector<std::string> before = rules("filter", chain);
  // Makes sure that all six rules went in; a missing one would otherwise weaken the final
  // comparison unnoticed.
  ASSERT_EQ(before.size(), own.size());
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(
        mgr_->InsertForwardAccept(chain, "10.0.0.1", "10.0.0.9", "tcp", "", "80", "web").ok());
  }
  std::vector<std::string> want = {"-A " + chain +
                                   " -s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 80 -m "
                                   "comment --comment web -j ACCEPT"};
  // The one new rule stands on top and the six others follow in their old order: 7 rules after
  // four passes.
  want.insert(want.end(), before.begin(), before.end());
  EXPECT_EQ(rules("filter", chain), want);
}

TEST_P(NamespaceTest, OperatorDnatRulesWithAPolicysFieldsSurvivePasses) {
  pid_t container = startContainer();
  ASSERT_NE(container, 0);
  // An interface, a conntrack state and another target. The first two lead to the very address and
  // port of the policy's rule and still have to stay.
  const std::vector<std::vector<std::string>> own = {
      {"-i", "eth9", "-p", "tcp", "--dport", "53", "-m", "comment", "--comment", "dns", "-j",
       "DNAT", "--to", "172.18.0.5:53"},
      {"-p", "tcp", "--dport", "53", "-m", "conntrack", "--ctstate", "NEW", "-m", "comment",
       "--comment", "dns", "-j", "DNAT", "--to", "172.18.0.5:53"},
      {"-p", "tcp", "--dport", "53", "-m", "comment", "--comment", "dns", "-j", "RETURN"},
  };
  for (const auto& tail : own) {
    std::vector<std::string> argv = {"nsenter", "-t",        std::to_string(container),
                                     "-n",      "--",        GetParam().ns,
                                     "-w",      "-t",        "nat",
                                     "-A",      "PREROUTING"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    ASSERT_TRUE(runner_.Run(argv, Capture::kStdoutAndStderr).ok());
  }
  const std::vector<std::string> before = rules("nat", "PREROUTING", container);
  ASSERT_EQ(before.size(), own.size());
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(mgr_->InsertPreroutingRuleInContainer(container, "0.0.0.0/0", "tcp", "53",
                                                      "172.18.0.5", "53", "dns")
                    .ok());
  }
  std::vector<std::string> want = {
      "-A PREROUTING -p tcp -m tcp --dport 53 -m comment --comment dns -j DNAT --to-destination "
      "172.18.0.5:53"};
  // Four passes leave one rule of the policy above the three that were there before.
  want.insert(want.end(), before.begin(), before.end());
  EXPECT_EQ(rules("nat", "PREROUTING", container), want);
}

// iptables lists an IPv4-mapped address in its IPv4 form; the rule still stays single.
TEST_P(NamespaceTest, ForwardRuleWithIPv4MappedAddressesStaysSingle) {
  const std::string& chain = GetParam().chain;
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(mgr_->InsertForwardAccept(chain, "::ffff:10.10.0.7", "::ffff:10.10.0.9", "tcp", "",
                                          "80", "mapped")
                    .ok());
  }
  EXPECT_EQ(rules("filter", chain),
            (std::vector<std::string>{"-A " + chain +
                                      " -s 10.10.0.7/32 -d 10.10.0.9/32 -p tcp -m tcp --dport 80 "
                                      "-m comment --comment mapped -j ACCEPT"}));
}

TEST_P(NamespaceTest, PoliciesWithSimilarRulesKeepTheirOwn) {
  const std::string& chain = GetParam().chain;
  // In file order: C (port 8080) before A (port 80), one from 10.0.0.10, udp beside tcp, and one
  // without a destination.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(
        mgr_->InsertForwardAccept(chain, "10.0.0.1", "10.0.0.9", "tcp", "", "8080", "c-svc").ok());
    ASSERT_TRUE(
        mgr_->InsertForwardAccept(chain, "10.0.0.1", "10.0.0.9", "tcp", "", "80", "a-svc").ok());
    ASSERT_TRUE(
        mgr_->InsertForwardAccept(chain, "10.0.0.10", "10.0.0.9", "tcp", "", "80", "ten-svc").ok());
    ASSERT_TRUE(
        mgr_->InsertForwardAccept(chain, "10.0.0.1", "10.0.0.9", "udp", "", "80", "u-svc").ok());
    // Without a destination this rule covers the packets of the others too, yet it is a different
    // rule and must neither replace them nor be replaced.
    ASSERT_TRUE(mgr_->InsertForwardAccept(chain, "10.0.0.1", "", "tcp", "", "80", "any-svc").ok());
    // New rules go to the top, so the five stand in the reverse order of the calls. The list is
    // the same after the second pass.
    EXPECT_EQ(rules("filter", chain),
              (std::vector<std::string>{
                  "-A " + chain +
                      " -s 10.0.0.1/32 -p tcp -m tcp --dport 80 -m comment --comment any-svc -j "
                      "ACCEPT",
                  "-A " + chain +
                      " -s 10.0.0.1/32 -d 10.0.0.9/32 -p udp -m udp --dport 80 -m comment "
                      "--comment u-svc -j ACCEPT",
                  "-A " + chain +
                      " -s 10.0.0.10/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 80 -m comment "
                      "--comment ten-svc -j ACCEPT",
                  "-A " + chain +
                      " -s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 80 -m comment "
                      "--comment a-svc -j ACCEPT",
                  "-A " + chain +
                      " -s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 8080 -m comment "
                      "--comment c-svc -j ACCEPT",
              }));
  }
}

TEST_P(NamespaceTest, ContainerDnatRulesStaySingleAndUdpBesideTcp) {
  pid_t container = startContainer();
  ASSERT_NE(container, 0) << "could not start a process in a namespace of its own";
  // Six calls leave two rules, one for each protocol. The udp rule is on top because it is
  // inserted last in each pass.
  for (int pass = 0; pass < 3; ++pass) {
    for (const char* proto : {"tcp", "udp"}) {
      ASSERT_TRUE(mgr_->InsertPreroutingRuleInContainer(container, "0.0.0.0/0", proto, "53",
                                                        "172.18.0.5", "53", "dns api")
                      .ok());
    }
  }
  EXPECT_EQ(rules("nat", "PREROUTING", container),
            (std::vector<std::string>{
                "-A PREROUTING -p udp -m udp --dport 53 -m comment --comment \"dns api\" -j DNAT "
                "--to-destination 172.18.0.5:53",
                "-A PREROUTING -p tcp -m tcp --dport 53 -m comment --comment \"dns api\" -j DNAT "
                "--to-destination 172.18.0.5:53"}));
  // Nothing of it reached the namespace the Manager runs in.
  EXPECT_EQ(rules("nat", "PREROUTING"), std::vector<std::string>{});
}

TEST_P(NamespaceTest, ContainerThatIsGoneFailsAtTheInsertion) {
  pid_t container = startContainer();
  ASSERT_NE(container, 0);
  ::kill(container, SIGKILL);
  ::waitpid(container, nullptr, 0);
  // The child is already reaped and its pid may be given to another process, so TearDown must not
  // send it a signal.
  containers_.clear();
  Status s = mgr_->InsertPreroutingRuleInContainer(container, "0.0.0.0/0", "tcp", "80",
                                                   "172.18.0.5", "80", "web");
  ASSERT_FALSE(s.ok());
  // Just the start is compared, because the rest is nsenter's own message.
  EXPECT_TRUE(s.error().text().starts_with("nsenter iptables failed: exit status 1\noutput: "))
      << s.error().text();
}

TEST_P(NamespaceTest, InterfaceDnatStaysSingle) {
  // A fresh namespace has no eth0, but iptables accepts the name of an interface that does not
  // exist, so none has to be made.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(
        mgr_->InsertPreroutingRuleOnInterface("eth0", "tcp", "80", "172.18.0.5", "80", "web svc")
            .ok());
  }
  EXPECT_EQ(rules("nat", "PREROUTING"),
            (std::vector<std::string>{"-A PREROUTING -i eth0 -p tcp -m tcp --dport 80 -m comment "
                                      "--comment \"web svc\" -j DNAT --to-destination "
                                      "172.18.0.5:80"}));
}

TEST_P(NamespaceTest, StatefulRuleIsInsertedOnceBesideDockersBridgeRule) {
  const std::string& chain = GetParam().chain;
  // Docker's rule accepts the same states, but through conntrack and for one outgoing interface.
  // Taken for the stateful rule, it would keep that rule from being inserted.
  ipt({"-w", "-I", chain, "-o", "br-3f2a9c1d5e6b", "-m", "conntrack", "--ctstate",
       "RELATED,ESTABLISHED", "-j", "ACCEPT"});
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(mgr_->EnsureEstablishedRelated(chain).ok());
  EXPECT_EQ(rules("filter", chain),
            (std::vector<std::string>{
                "-A " + chain + " -m state --state RELATED,ESTABLISHED -j ACCEPT",
                "-A " + chain +
                    " -o br-3f2a9c1d5e6b -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"}));
}

TEST_P(NamespaceTest, StatefulRuleInAMissingChainIsAnError) {
  // The chain cannot be listed either, but the error returned is that of the insertion, as the -I
  // in its text shows.
  Status s = mgr_->EnsureEstablishedRelated("NO-SUCH-CHAIN");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(
      s.error().text().starts_with("iptables -w -I NO-SUCH-CHAIN -m state --state "
                                   "established,related -j ACCEPT failed: exit status "))
      << s.error().text();
}

// Docker moved its jumps to the top of the chain, above the daemon's rules: the stateful rule
// and the accept rule go back above them, each once, and every other rule keeps its place.
TEST_P(NamespaceTest, RulesBelowDockersJumpsGoBackAboveThem) {
  const std::string& chain = GetParam().chain;
  // iptables refuses a jump to a chain that does not exist, so these two are made before the rules
  // that lead to them.
  for (const char* c : {"DOCKER", "DOCKER-ISOLATION-STAGE-1"}) ipt({"-w", "-N", c});
  const std::string a = "-A " + chain + " ";
  const std::string web =
      "-s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 80 -m comment --comment web -j ACCEPT";
  // The policy's rule is third and the stateful rule fourth, both below a jump of Docker's. The
  // fifth rule accepts the same states for docker0 alone and has to stay where it is.
  const std::vector<std::vector<std::string>> seeded = {
      {"-j", "DOCKER-ISOLATION-STAGE-1"},
      {"-s", "10.9.9.9", "-j", "DROP"},  // the operator's, among Docker's
      {"-s", "10.0.0.1", "-d", "10.0.0.9", "-p", "tcp", "--dport", "80", "-m", "comment",
       "--comment", "web", "-j", "ACCEPT"},
      {"-m", "state", "--state", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
      {"-o", "docker0", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
      {"-o", "docker0", "-j", "DOCKER"},
  };
  for (const auto& rule : seeded) {
    std::vector<std::string> args = {"-w", "-A", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    ipt(args);
  }
  const std::vector<std::string> want = {
      a + web,
      a + "-m state --state RELATED,ESTABLISHED -j ACCEPT",
      a + "-j DOCKER-ISOLATION-STAGE-1",
      a + "-s 10.9.9.9/32 -j DROP",
      a + "-o docker0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
      a + "-o docker0 -j DOCKER",
  };
  // The stateful rule goes to the top first and the accept rule above it, which gives web, state
  // and then the other four in their old order. The later passes must leave exactly that list.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(mgr_->EnsureEstablishedRelated(chain).ok());
    ASSERT_TRUE(
        mgr_->InsertForwardAccept(chain, "10.0.0.1", "10.0.0.9", "tcp", "", "80", "web").ok());
    EXPECT_EQ(rules("filter", chain), want);
  }
}

// An older copy is deleted by its own words, its comment as the listing shows it, whatever
// characters the comment holds.
TEST_P(NamespaceTest, AnOlderCopyIsDeletedByItsWordsWhateverItsComment) {
  const std::string& chain = GetParam().chain;
  for (const std::string& comment :
       {std::string("say \"hi\" \\ there"), std::string("a  b */ c"), std::string("tab\there")}) {
    SCOPED_TRACE(comment);
    // Empties the chain, so that each comment is tried with a single older copy.
    ipt({"-w", "-F", chain});
    ipt({"-w", "-A", chain, "-s", "10.0.0.1", "-p", "udp", "--dport", "53", "-m", "comment",
         "--comment", comment, "-j", "ACCEPT"});
    ASSERT_TRUE(mgr_->InsertForwardAccept(chain, "10.0.0.1", "", "udp", "", "53", "dns").ok());
    // One rule with the new comment remains. Had the deletion missed the old words, there would be
    // two lines.
    EXPECT_EQ(rules("filter", chain),
              (std::vector<std::string>{"-A " + chain +
                                        " -s 10.0.0.1/32 -p udp -m udp --dport 53 -m comment "
                                        "--comment dns -j ACCEPT"}));
  }
}

// Engine 28's drops in raw PREROUTING: the accepts for a policy's packets and their replies go
// above them, once, and the drops stay as they are.
TEST_P(NamespaceTest, RawAcceptsGoAboveDockersDropsOnce) {
  // Written as iptables lists them, so they can be appended to the expected list as they are.
  const std::vector<std::string> drops = {
      "-A PREROUTING -d 10.1.0.3/32 ! -i br-3f2a9c1d5e6b -j DROP",
      "-A PREROUTING -d 10.2.0.2/32 ! -i br-77aa01bc22dd -j DROP",
  };
  ipt({"-w", "-t", "raw", "-A", "PREROUTING", "-d", "10.1.0.3", "!", "-i", "br-3f2a9c1d5e6b", "-j",
       "DROP"});
  ipt({"-w", "-t", "raw", "-A", "PREROUTING", "-d", "10.2.0.2", "!", "-i", "br-77aa01bc22dd", "-j",
       "DROP"});
  // The empty field is the source port. Reply() swaps the addresses and moves 5432 from --dport to
  // --sport, as the first expected line shows.
  const RawAcceptRule rule{"tcp", "10.2.0.2", "10.1.0.3", "", "5432", "api"};
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(mgr_->InsertRawAccept(rule).ok());
    ASSERT_TRUE(mgr_->InsertRawAccept(rule.Reply()).ok());
  }
  // The reply's rule is inserted second and therefore stands first, with both accepts above the
  // two drops.
  std::vector<std::string> want = {
      "-A PREROUTING -s 10.1.0.3/32 -d 10.2.0.2/32 -p tcp -m tcp --sport 5432 -m comment "
      "--comment api -j ACCEPT",
      "-A PREROUTING -s 10.2.0.2/32 -d 10.1.0.3/32 -p tcp -m tcp --dport 5432 -m comment "
      "--comment api -j ACCEPT",
  };
  want.insert(want.end(), drops.begin(), drops.end());
  EXPECT_EQ(rules("raw", "PREROUTING"), want);
}

// Without Docker's drops there is nothing to let pass: raw is left alone, and in the legacy
// flavour no raw table is made.
TEST_P(NamespaceTest, NoRawAcceptWithoutDockersDrops) {
  const RawAcceptRule rule{"tcp", "10.2.0.2", "10.1.0.3", "", "5432", "api"};
  ASSERT_TRUE(mgr_->InsertRawAccept(rule).ok());
  ASSERT_TRUE(mgr_->InsertRawAccept(rule.Reply()).ok());
  std::ifstream in("/proc/thread-self/net/ip_tables_names");
  std::string tables((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(tables.find("raw"), std::string::npos) << tables;
  // The legacy flavour is left out, because listing raw with the legacy program would itself
  // create the table.
  if (GetParam().chain == "FORWARD") {
    EXPECT_EQ(rules("raw", "PREROUTING"), std::vector<std::string>{});
  }
}

// A chain of ours cut into parts (of two rules here): written, converged with nothing written,
// removed whole, and back in one chain once its rules fit.
TEST_P(NamespaceTest, AnOwnChainInPartsConvergesAndGoesWhole) {
  const std::string& parent = GetParam().chain;
  int restores = 0;
  // A Manager of its own with tracing on: restore commands are traced, so counting their lines
  // counts the writes. The counter is captured by reference and is declared first, so it outlives
  // the Manager.
  auto m = NewManager(true, runner_, [&](std::string_view line) {
    if (line.find("-restore") != std::string_view::npos) ++restores;
  });
  OwnChain chain{0, "filter", parent, kOwnForwardChain, {StatefulRule{parent}}};
  for (const char* port : {"81", "82", "83"}) {
    chain.rules.push_back(
        ForwardAcceptRule{parent, "tcp", "10.0.0.1", "10.0.0.9", "", port, "web"});
  }
  // The stateful rule and three accepts make 4 rules; at 2 rules a part that gives two parts.
  chain.partRules = 2;
  auto accept = [](const std::string& in, const std::string& port) {
    return "-A " + in + " -s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport " + port +
           " -m comment --comment web -j ACCEPT";
  };
  const std::string stateful = " -m state --state RELATED,ESTABLISHED -j ACCEPT";
  ASSERT_TRUE(m->ApplyOwnChain(chain).ok());
  EXPECT_EQ(restores, 1);
  // The main chain now holds nothing but jumps, in the order of the parts, so packets meet the
  // four rules in the same order as in a single chain.
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD"),
            (std::vector<std::string>{"-A CORVANE-FORWARD -j CORVANE-FORWARD-1",
                                      "-A CORVANE-FORWARD -j CORVANE-FORWARD-2"}));
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD-1"),
            (std::vector<std::string>{"-A CORVANE-FORWARD-1" + stateful,
                                      accept("CORVANE-FORWARD-1", "81")}));
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD-2"),
            (std::vector<std::string>{accept("CORVANE-FORWARD-2", "82"),
                                      accept("CORVANE-FORWARD-2", "83")}));
  // Guards the access to the first element below, where the jump to our chain has to be.
  ASSERT_FALSE(rules("filter", parent).empty());
  EXPECT_EQ(rules("filter", parent)[0], "-A " + parent + " -j CORVANE-FORWARD");

  restores = 0;
  ASSERT_TRUE(m->ApplyOwnChain(chain).ok());
  // The second run has to recognise the jumps, both parts and their rules in the listing, and so
  // writes nothing.
  EXPECT_EQ(restores, 0);

  std::string save = GetParam().host + "-save";
  std::vector<std::string> removed, left;
  ASSERT_TRUE(m->RemoveOwnChain(0, "filter", parent, {}, removed, left).ok());
  EXPECT_EQ(left, std::vector<std::string>{});
  // The jump from the parent goes first, then the parts, then the main chain. Chains are reported
  // by their removal and not rule by rule.
  EXPECT_EQ(removed, (std::vector<std::string>{"-D " + parent + " -j CORVANE-FORWARD",
                                               "-X CORVANE-FORWARD-1", "-X CORVANE-FORWARD-2",
                                               "-X CORVANE-FORWARD"}));
  // Without a chain name, -S prints the whole filter table, so a chain left behind without rules
  // would show here too.
  EXPECT_EQ(ipt({"-w", "-S"}).find("CORVANE"), std::string::npos);
  ProcessResult after = runner_.Run({save}, Capture::kStdoutAndStderr);
  EXPECT_EQ(after.output.find("CORVANE"), std::string::npos) << after.output;

  // Written in parts again, then down to two rules: one chain, and no part is left.
  ASSERT_TRUE(m->ApplyOwnChain(chain).ok());
  // Keeps the stateful rule and the one for port 81, which fit into one chain of 2 rules.
  chain.rules.resize(2);
  ASSERT_TRUE(m->ApplyOwnChain(chain).ok());
  EXPECT_EQ(
      rules("filter", "CORVANE-FORWARD"),
      (std::vector<std::string>{"-A CORVANE-FORWARD" + stateful, accept("CORVANE-FORWARD", "81")}));
  after = runner_.Run({save}, Capture::kStdoutAndStderr);
  // The hyphen at the end matches the names of parts but not the main chain, which is expected to
  // be there.
  EXPECT_EQ(after.output.find("CORVANE-FORWARD-"), std::string::npos) << after.output;
}

// An operator's chain that holds the name of a part of ours: a chain that needs parts is refused
// whole, naming that chain, and the tables stay as they were, byte for byte; a chain that fits
// in one is written beside it, and the removal leaves it and says why.
TEST_P(NamespaceTest, APartsNameTakenByAnOperatorsChainIsLeftAlone) {
  const std::string& parent = GetParam().chain;
  ipt({"-w", "-N", "CORVANE-FORWARD-2"});
  ipt({"-w", "-A", "CORVANE-FORWARD-2", "-s", "10.9.9.9", "-j", "DROP"});
  // This jump from INPUT marks the chain as the operator's; the error and the removal's report
  // both give it as the reason.
  ipt({"-w", "-A", "INPUT", "-j", "CORVANE-FORWARD-2"});
  auto save = [&] {
    ProcessResult r = runner_.Run({GetParam().host + "-save"}, Capture::kStdoutAndStderr);
    EXPECT_TRUE(r.ok()) << r.output;
    std::string out;
    size_t start = 0;
    for (size_t end; (end = r.output.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = r.output.substr(start, end - start);
      // The comment lines of a save carry the time it was made, so two saves of the same tables
      // would differ in them.
      if (!line.starts_with("#")) out += line + "\n";
    }
    return out;
  };
  const std::string before = save();
  OwnChain chain{0, "filter", parent, kOwnForwardChain, {StatefulRule{parent}}};
  for (const char* port : {"81", "82", "83"}) {
    chain.rules.push_back(
        ForwardAcceptRule{parent, "tcp", "10.0.0.1", "10.0.0.9", "", port, "web"});
  }
  // Four rules at 2 a part need the names CORVANE-FORWARD-1 and CORVANE-FORWARD-2, and the second
  // one is taken.
  chain.partRules = 2;
  Status s = mgr_->ApplyOwnChain(chain);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "the name CORVANE-FORWARD-2 for a part of its 4 rules is taken by a chain that is not "
            "ours (it is referenced from INPUT): that chain and the filter table stay as they are");
  // Nothing was written at all: neither the free first part nor the main chain or its jump
  // appears.
  EXPECT_EQ(save(), before);

  // Two rules fit into the main chain, so no part's name is needed and the operator's chain is no
  // longer in the way.
  chain.rules.resize(2);
  ASSERT_TRUE(mgr_->ApplyOwnChain(chain).ok());
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD"),
            (std::vector<std::string>{
                "-A CORVANE-FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT",
                "-A CORVANE-FORWARD -s 10.0.0.1/32 -d 10.0.0.9/32 -p tcp -m tcp --dport 81 -m "
                "comment --comment web -j ACCEPT"}));
  EXPECT_EQ(rules("filter", "CORVANE-FORWARD-2"),
            std::vector<std::string>{"-A CORVANE-FORWARD-2 -s 10.9.9.9/32 -j DROP"});
  std::vector<std::string> removed, left;
  // Leaving a chain that is not ours does not make the removal fail; it succeeds and reports that
  // chain in the second list.
  ASSERT_TRUE(mgr_->RemoveOwnChain(0, "filter", parent, {}, removed, left).ok());
  EXPECT_EQ(removed, (std::vector<std::string>{"-D " + parent + " -j CORVANE-FORWARD",
                                               "-X CORVANE-FORWARD"}));
  EXPECT_EQ(left, std::vector<std::string>{
                      "chain CORVANE-FORWARD-2 (not ours: it is referenced from INPUT)"});
  // With our chain and its jump gone, the tables equal the save taken before the first attempt.
  EXPECT_EQ(save(), before);
}

// Runs the whole suite once for each flavour. The flavour's name becomes part of the test's name,
// so it has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Flavours, NamespaceTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::iptables
