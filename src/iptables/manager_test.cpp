/*
 * Drives a Manager over a scripted runner and compares the command lines, capture modes, restore
 * input, trace lines and error texts that come out, so these tests start no iptables program. A
 * test scripts the answers, builds the Manager, whose probe already runs commands during
 * construction, drops those calls, then calls a method and reads the recorded calls back. The
 * fixture owns the runner, the trace and the table list that the Manager works with. Later tests
 * do the same for whole chains, where a listing decides whether anything is written. The stdout
 * trace writer is checked separately, through a redirected descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "iptables/fake_runner_test.h"
#include "iptables/iptables.h"
#include "iptables/tables_file_test.h"

namespace corvane::iptables {
namespace {

using Argv = std::vector<std::string>;

// Default host programs, as Binary() returns them. Commands for a container use the /sbin programs
// instead, which the tests spell out in their expected argvs.
const std::string kLegacy = "/usr/sbin/iptables-legacy";
const std::string kStandard = "/usr/sbin/iptables";

using testing::TablesFile;

// Programs with a kernel that holds a legacy filter table, so that the probe runs.
Programs withLegacyFilter(const TablesFile& tables) {
  // Only the table list is replaced; the program paths keep their defaults, which is why the tests
  // can script answers under /usr/sbin.
  Programs p;
  p.legacyTables = tables.path();
  return p;
}

class ManagerTest : public ::testing::Test {
 protected:
  // A Manager whose probe finds no legacy program, so it uses the default one.
  std::unique_ptr<Manager> make(bool debug) {
    runner_.On({kLegacy, "-n", "-L"},
               NotStarted("fork/exec /usr/sbin/iptables-legacy: no such file or directory"));
    return makeAfterProbe(debug);
  }
  // A Manager whose probe finds the legacy program holding Docker's chain.
  std::unique_ptr<Manager> makeLegacy(bool debug) {
    // The probe runs the save program without arguments. Matching the whole argv keeps this answer
    // from serving a later listing such as "-t filter", which a test scripts for itself.
    runner_.OnExactly({"/usr/sbin/iptables-legacy-save"}, Exited(0, kLegacyDockerUserSave));
    return makeAfterProbe(debug);
  }
  // Answers for the probe have to be scripted before this is called, because the probe runs inside
  // NewManager.
  std::unique_ptr<Manager> makeAfterProbe(bool debug) {
    auto m = NewManager(
        debug, runner_, [this](std::string_view l) { trace_.emplace_back(l); },
        withLegacyFilter(tables_));
    // Drops the probe's commands, so that calls[0] is the first command of the method under test.
    // Scripted answers stay, so a test may also set those for its listings before calling make.
    runner_.calls.clear();
    return m;
  }

  // One table name per line, nat and filter but not raw. The test of a table the kernel lacks
  // depends on raw being absent here.
  TablesFile tables_{"nat\nfilter\n"};
  // A command with no scripted answer succeeds, so tests script just the answers that matter to
  // them. Resetting it by assignment keeps the same object.
  FakeRunner runner_;
  std::vector<std::string> trace_;
};

// The forwarding chain follows the flavour chosen, also where the programs have other paths.
TEST_F(ManagerTest, ForwardChainFollowsTheChosenFlavourNotItsPath) {
  // A runner of its own, because the programs are set by hand here and the fixture's helpers use
  // the default paths.
  FakeRunner runner;
  Programs p;
  p.legacyTables = tables_.path();
  p.legacy = "/opt/stand-in/iptables-legacy";
  p.standard = "/opt/stand-in/iptables";
  // The save program keeps its default path while the two host programs moved, so the probe still
  // finds Docker's chain and chooses the legacy flavour.
  runner.On({p.legacySave}, Exited(0, kLegacyDockerUserSave));
  auto legacy = NewManager(
      false, runner, [](std::string_view) {}, p);
  EXPECT_EQ(legacy->Binary(), p.legacy);
  EXPECT_EQ(legacy->ForwardChain(), "DOCKER-USER");
  // The runner would still answer with Docker's chain. Just the missing table list changes between
  // the two Managers, and it alone turns the choice to the standard program.
  p.legacyTables = "/nonexistent/ip_tables_names";
  auto standard = NewManager(
      false, runner, [](std::string_view) {}, p);
  EXPECT_EQ(standard->ForwardChain(), "FORWARD");
}

// Notes how many trace lines were written when each child starts.
class TraceAtStart : public ProcessRunner {
 public:
  // Keeps references to both arguments, so the inner runner and the trace must outlive this
  // object.
  TraceAtStart(ProcessRunner& inner, const std::vector<std::string>& trace)
      : inner_(inner), trace_(trace) {}
  ProcessResult Run(const std::vector<std::string>& argv, Capture capture) override {
    // The count is taken before the call is passed on. Taken afterwards, it could not tell a line
    // written before the child from one written while it ran.
    seen.push_back(trace_.size());
    return inner_.Run(argv, capture);
  }
  // Overridden as well, so that a child fed through standard input is counted like the others.
  ProcessResult RunWithInput(const std::vector<std::string>& argv, Capture capture,
                             std::string_view input) override {
    seen.push_back(trace_.size());
    return inner_.RunWithInput(argv, capture, input);
  }
  // One entry for each child, in the order they start.
  std::vector<size_t> seen;

 private:
  ProcessRunner& inner_;
  const std::vector<std::string>& trace_;
};

// The state list in the form the Manager passes it. A saved listing shows it as
// RELATED,ESTABLISHED, so the two forms have to compare as the same rule.
const Argv kStatefulWords = {"-m", "state", "--state", "established,related", "-j", "ACCEPT"};
const Argv kDnatWords = {"-d",      "0.0.0.0/0", "-p",  "tcp", "--dport", "80",   "-m",
                         "comment", "--comment", "web", "-j",  "DNAT",    "--to", "172.18.0.5:80"};

// The head is taken by value and extended, so the shared word lists stay unchanged and can be used
// in several expectations.
Argv concat(Argv head, const Argv& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The stateful rule in an empty chain: the listing (never traced), then the insertion.
TEST_F(ManagerTest, HostCommandIsTracedBeforeItRuns) {
  runner_.On({kLegacy, "-n", "-L"}, Exited(1));
  TraceAtStart spy(runner_, trace_);
  auto m = NewManager(true, spy, [this](std::string_view l) { trace_.emplace_back(l); });
  // The probe went through the spy to the fake runner, so both records hold its commands and both
  // are cleared before the call under test.
  runner_.calls.clear();
  spy.seen.clear();
  ASSERT_TRUE(m->EnsureEstablishedRelated("FORWARD").ok());
  EXPECT_EQ(trace_, (std::vector<std::string>{"[IPTABLES DEBUG] /usr/sbin/iptables -w -I FORWARD "
                                              "-m state --state established,related -j ACCEPT\n"}));
  // The listing starts with no trace line written, the insertion with one: its own line is already
  // there when the child begins.
  EXPECT_EQ(spy.seen, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(runner_.argvs(),
            (std::vector<Argv>{
                {kStandard, "-w", "-t", "filter", "--line-number", "-n", "-v", "-L", "FORWARD"},
                concat({kStandard, "-w", "-I", "FORWARD"}, kStatefulWords)}));
  // The listing is captured without stderr, so that warnings do not mix with the rules. The
  // insertion keeps both streams, because its output becomes part of the error text.
  EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
  EXPECT_EQ(runner_.calls[1].capture, Capture::kStdoutAndStderr);
}

TEST_F(ManagerTest, TheTraceShowsControlCharactersOfArgumentsEscaped) {
  runner_.On({kLegacy, "-L"}, Exited(1));
  auto m = NewManager(true, runner_, [this](std::string_view l) { trace_.emplace_back(l); });
  // The chain name holds a newline followed by text that looks like another trace line, and an
  // escape character. The hex escape ends at the bracket, which is no hex digit.
  ASSERT_TRUE(m->EnsureEstablishedRelated("FORWARD\n[IPTABLES DEBUG] x\x1b[0m").ok());
  // The doubled backslashes stand for a literal backslash in the trace, so the one real newline is
  // the one that ends the line.
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "[IPTABLES DEBUG] /usr/sbin/iptables -w -I FORWARD\\n[IPTABLES DEBUG] "
                        "x\\x1b[0m -m state --state established,related -j ACCEPT\n"}));
}

TEST_F(ManagerTest, NoTraceWithoutDebug) {
  auto m = make(false);
  ASSERT_TRUE(m->EnsureEstablishedRelated("FORWARD").ok());
  ASSERT_TRUE(
      m->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "80", "172.18.0.5", "80", "web")
          .ok());
  EXPECT_TRUE(trace_.empty());
  // Two calls with two commands each, a listing and then an insertion.
  EXPECT_EQ(runner_.calls.size(), 4u);
}

TEST_F(ManagerTest, FailedHostCommandCarriesArgumentsCauseAndOutput) {
  struct Case {
    const char* what;
    ProcessResult answer;
    std::string want;
  };
  // The text names the program as plain "iptables", not by its path. The cause and a line "output:
  // " with the captured output follow it.
  const std::string command =
      "iptables -w -I FORWARD -m state --state established,related -j ACCEPT failed: ";
  // An exit status, a signal and a failed start each give their own cause text. With no output the
  // label "output: " still stands, with nothing after it.
  const Case cases[] = {
      {"status 1", Exited(1, "iptables: No chain/target/match by that name.\n"),
       command + "exit status 1\noutput: iptables: No chain/target/match by that name.\n"},
      {"signal, no output", Signaled("killed"), command + "signal: killed\noutput: "},
      {"cannot start", NotStarted("fork/exec /usr/sbin/iptables: no such file or directory"),
       command + "fork/exec /usr/sbin/iptables: no such file or directory\noutput: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner runner;
    runner.On({kLegacy}, Exited(1));
    // The prefix ends at -I, so it matches the insertion but not the listing, which goes on with
    // -t after -w.
    runner.On({kStandard, "-w", "-I"}, c.answer);
    auto mgr = NewManager(false, runner, [](std::string_view) {});
    Status s = mgr->EnsureEstablishedRelated("FORWARD");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    // The cause is the runner's failure alone, for instance "exit status 1", without the arguments
    // and the output that the full text adds.
    ASSERT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(s.error().cause()->text(), c.answer.failure->text());
  }
}

TEST_F(ManagerTest, NamespaceCommandEntersThroughNsenterWithTheMatchingProgram) {
  {
    // The inner block ends the first Manager before the runner is reset for the second one.
    auto m = make(true);
    ASSERT_TRUE(
        m->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "80", "172.18.0.5", "80", "web")
            .ok());
    // The "--" ends nsenter's own options, so what follows belongs to iptables. The listing
    // carries -w and the insertion does not.
    EXPECT_EQ(runner_.argvs(),
              (std::vector<Argv>{{"nsenter", "-t", "812", "-n", "--", "/sbin/iptables", "-w", "-t",
                                  "nat", "--line-number", "-n", "-v", "-L", "PREROUTING"},
                                 concat({"nsenter", "-t", "812", "-n", "--", "/sbin/iptables", "-t",
                                         "nat", "-I", "PREROUTING"},
                                        kDnatWords)}));
    EXPECT_EQ(runner_.calls[1].capture, Capture::kStdoutAndStderr);
    EXPECT_EQ(trace_, (std::vector<std::string>{
                          "[IPTABLES DEBUG] nsenter -t 812 -n -- /sbin/iptables -t nat -I "
                          "PREROUTING -d 0.0.0.0/0 -p tcp --dport 80 -m comment --comment web -j "
                          "DNAT --to 172.18.0.5:80\n"}));
  }
  runner_ = FakeRunner();
  trace_.clear();
  auto legacy = makeLegacy(false);
  EXPECT_EQ(legacy->Binary(), kLegacy);
  ASSERT_TRUE(legacy
                  ->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "80", "172.18.0.5",
                                                    "80", "web")
                  .ok());
  // The last call is the insertion. Apart from the program, /sbin/iptables-legacy, its words are
  // those of the default flavour.
  EXPECT_EQ(runner_.argvs().back(),
            concat({"nsenter", "-t", "812", "-n", "--", "/sbin/iptables-legacy", "-t", "nat", "-I",
                    "PREROUTING"},
                   kDnatWords));
}

TEST_F(ManagerTest, FailedNamespaceCommandHidesArguments) {
  // The single word matches both the listing and the insertion in the container, so each of them
  // gets this failure.
  runner_.On({"nsenter"},
             Exited(1, "nsenter: cannot open /proc/812/ns/net: No such file or directory\n"));
  auto m = make(false);
  Status s =
      m->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "80", "172.18.0.5", "80", "web");
  ASSERT_FALSE(s.ok());
  // Unlike a host command's error, this text holds neither the arguments nor the pid as the
  // Manager passed them; the pid shown comes from nsenter's output.
  EXPECT_EQ(s.error().text(),
            "nsenter iptables failed: exit status 1\noutput: nsenter: cannot open "
            "/proc/812/ns/net: No such file or directory\n");
}

TEST_F(ManagerTest, EnsureIPForwardRunsTheOneShellCommandUntraced) {
  auto m = make(true);
  ASSERT_TRUE(m->EnsureIPForward().ok());
  ASSERT_EQ(runner_.calls.size(), 1u);
  // The redirection needs a shell, so the whole command is a single argument after -c.
  EXPECT_EQ(runner_.calls[0].argv, (Argv{"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
  EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutAndStderr);
  EXPECT_TRUE(trace_.empty());

  // Scripted after the first call, so the same Manager meets success first and then this failure.
  runner_.On({"sh"}, Exited(2,
                            "sh: 1: cannot create /proc/sys/net/ipv4/ip_forward: "
                            "Read-only file system\n"));
  Status s = m->EnsureIPForward();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "failed to enable ip_forward: exit status 2\noutput: sh: 1: cannot create "
            "/proc/sys/net/ipv4/ip_forward: Read-only file system\n");
  EXPECT_TRUE(trace_.empty());
}

TEST_F(ManagerTest, OtherProgramPathsAreUsedThroughout) {
  // Each program gets a path of its own, so a command that used the wrong one, or a built-in
  // default, would show in the argvs.
  Programs p;
  p.legacy = "/opt/fake/iptables-legacy";
  p.standard = "/opt/fake/iptables";
  p.nsLegacy = "/opt/fake/ns-iptables-legacy";
  p.nsStandard = "/opt/fake/ns-iptables";
  p.nsenter = "/opt/fake/nsenter";
  p.sh = "/opt/fake/sh";
  p.legacySave = "/opt/fake/iptables-legacy-save";
  p.nftSave = "/opt/fake/iptables-nft-save";
  p.legacyTables = tables_.path();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "default");
    FakeRunner runner;
    // An empty save with status 0 holds no Docker chain and leads to the standard program; the
    // other answer leads to the legacy one.
    runner.OnExactly({p.legacySave}, legacy ? Exited(0, kLegacyDockerUserSave) : Exited(0, ""));
    auto m = NewManager(
        false, runner, [](std::string_view) {}, p);
    std::string host = legacy ? p.legacy : p.standard;
    std::string ns = legacy ? p.nsLegacy : p.nsStandard;
    EXPECT_EQ(m->Binary(), host);
    ASSERT_TRUE(m->EnsureEstablishedRelated("FORWARD").ok());
    ASSERT_TRUE(
        m->InsertPreroutingRuleInContainer(7, "0.0.0.0/0", "tcp", "80", "172.18.0.5", "80", "web")
            .ok());
    ASSERT_TRUE(m->EnsureIPForward().ok());
    std::vector<Argv> argvs = runner.argvs();
    // The probe's calls are not cleared here: 2 saves, then 2 commands for the stateful rule, 2
    // for the container's rule and 1 shell command make 7.
    ASSERT_EQ(argvs.size(), 7u);
    EXPECT_EQ(argvs[0], (Argv{p.legacySave}));
    EXPECT_EQ(argvs[1], (Argv{p.nftSave}));
    EXPECT_EQ(argvs[2],
              (Argv{host, "-w", "-t", "filter", "--line-number", "-n", "-v", "-L", "FORWARD"}));
    EXPECT_EQ(argvs[3], concat({host, "-w", "-I", "FORWARD"}, kStatefulWords));
    EXPECT_EQ(argvs[4], (Argv{p.nsenter, "-t", "7", "-n", "--", ns, "-w", "-t", "nat",
                              "--line-number", "-n", "-v", "-L", "PREROUTING"}));
    EXPECT_EQ(argvs[5],
              concat({p.nsenter, "-t", "7", "-n", "--", ns, "-t", "nat", "-I", "PREROUTING"},
                     kDnatWords));
    EXPECT_EQ(argvs[6], (Argv{p.sh, "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
  }
}

TEST(WriteTraceToStdoutTest, WritesTheLineToStandardOutput) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/trace_test.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered in stdout has to go out first, or it could land in the temporary file and
  // spoil the comparison.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // Nothing flushes stdout between this call and the restore below, so the line must have reached
  // the descriptor when the function returns.
  WriteTraceToStdout("[IPTABLES DEBUG] /usr/sbin/iptables -w -D FORWARD 3\n");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  char buf[256] = {};
  // Reads from offset 0 explicitly, because the write moved the file offset that the duplicated
  // descriptors share.
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  ::unlink(path);
  // A failed read returns -1, which is turned into length 0 here; cast directly, it would become a
  // huge size.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "[IPTABLES DEBUG] /usr/sbin/iptables -w -D FORWARD 3\n");
}

}  // namespace
}  // namespace corvane::iptables

namespace corvane::iptables {
namespace {

// clang-format off
// The legacy filter table of a host with Docker's DOCKER-USER, our jump first in it and our
// chain holding the stateful rule, as iptables-legacy-save prints it.
const std::string kSavedFilter =
    "# Generated by iptables-save v1.8.9 on Sun Dec 20 21:49:40 2026\n"
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    ":CORVANE-FORWARD - [0:0]\n:DOCKER-USER - [0:0]\n"
    "-A FORWARD -j DOCKER-USER\n"
    "-A CORVANE-FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
    "-A DOCKER-USER -j CORVANE-FORWARD\n"
    "-A DOCKER-USER -j RETURN\n"
    "COMMIT\n"
    "# Completed on Sun Dec 20 21:49:40 2026\n";
// clang-format on

class OwnChainManagerTest : public ManagerTest {};

TEST_F(OwnChainManagerTest, OneListingOfTheTableAndAWriteOnlyOfWhatDiffers) {
  auto m = makeLegacy(false);
  const Argv save = {"/usr/sbin/iptables-legacy-save", "-t", "filter"};
  runner_.On(save, Exited(0, kSavedFilter));
  // The leading 0 stands for the host; a container's chain has its pid there. The saved table
  // already holds the chain, the rule and the jump in first place, so nothing differs.
  OwnChain chain{0, "filter", "DOCKER-USER", kOwnForwardChain, {StatefulRule{"DOCKER-USER"}}};
  ASSERT_TRUE(m->ApplyOwnChain(chain).ok());
  // Converged: the one listing and nothing else.
  EXPECT_EQ(runner_.argvs(), std::vector<Argv>{save});
  EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);

  runner_.calls.clear();
  chain.rules.push_back(ForwardAcceptRule{"DOCKER-USER", "tcp", "10.0.0.1", "", "", "80", "web"});
  ASSERT_TRUE(m->ApplyOwnChain(chain).ok());
  ASSERT_EQ(runner_.calls.size(), 2u);
  EXPECT_EQ(runner_.calls[1].argv, (Argv{"/usr/sbin/iptables-legacy-restore", "-w", "--noflush"}));
  // Under --noflush, declaring the chain empties just that chain, so all its rules are written
  // again and not only the new one. The jump is already first in DOCKER-USER and needs no line.
  EXPECT_EQ(runner_.calls[1].input,
            "*filter\n"
            ":CORVANE-FORWARD - [0:0]\n"
            "-A CORVANE-FORWARD -m state --state established,related -j ACCEPT\n"
            "-A CORVANE-FORWARD -p tcp -s 10.0.0.1 --dport 80 -m comment --comment web -j ACCEPT\n"
            "COMMIT\n");
}

// The host's three tables come from one listing of them all; a table with nothing to write
// and nothing to delete costs nothing more. Inside a container the one table is listed.
TEST_F(OwnChainManagerTest, TheHostsTablesShareOneListing) {
  auto m = make(false);
  // The listing shows filter and nat but no raw table, and neither table has a chain of ours yet.
  runner_.On({"/usr/sbin/iptables-save"},
             Exited(0,
                    "*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n*nat\n:PREROUTING ACCEPT [0:0]\n"
                    "COMMIT\n"));
  RawAcceptRule raw{"tcp", "10.0.0.1", "10.0.0.2", "", "80", "web"};
  DnatRule dns{"", "0.0.0.0/0", "udp", "53", "172.18.0.5", "53", "dns"};
  std::vector<OwnChain> chains = {
      {0, "filter", "FORWARD", kOwnForwardChain, {StatefulRule{"FORWARD"}}},
      {0, "nat", "PREROUTING", kOwnPreroutingChain, {}},
      {0, "raw", "PREROUTING", kOwnPreroutingChain, {raw, raw.Reply()}},
      {42, "nat", "PREROUTING", kOwnPreroutingChain, {dns}},
  };
  std::vector<std::string> outcomes;
  // The callback gets the index into the list of chains with the outcome, so one chain's failure
  // can be told from the others'.
  m->ApplyOwnChains(chains, [&](size_t i, const Status& s) {
    outcomes.push_back(std::to_string(i) + (s ? " ok" : " " + s.error().text()));
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"0 ok", "1 ok", "2 ok", "3 ok"}));
  // Of the host's chains just filter is written: the nat chain has no rules, and raw shows no
  // drops that its accepts would have to precede.
  EXPECT_EQ(runner_.argvs(),
            (std::vector<Argv>{
                {"/usr/sbin/iptables-save"},
                {"/usr/sbin/iptables-restore", "--noflush"},
                {"nsenter", "-t", "42", "-n", "--", "/sbin/iptables-save", "-t", "nat"},
                {"nsenter", "-t", "42", "-n", "--", "/sbin/iptables-restore", "--noflush"},
            }));
  // The chain is new, so the jump to it is inserted in the same transaction as its rules.
  EXPECT_EQ(runner_.calls[1].input,
            "*filter\n:CORVANE-FORWARD - [0:0]\n"
            "-A CORVANE-FORWARD -m state --state established,related -j ACCEPT\n"
            "-I FORWARD -j CORVANE-FORWARD\nCOMMIT\n");
}

// A listing of all the host's tables that fails leaves each table to a listing of its own,
// whose failure is that table's error.
TEST_F(OwnChainManagerTest, AFailedListingOfAllTablesFallsBackToEachTable) {
  auto m = make(false);
  // The three answers overlap as prefixes and run from the narrowest to the broadest: nat fails,
  // another single table is empty, and the listing of everything fails.
  runner_.On({"/usr/sbin/iptables-save", "-t", "nat"}, Exited(4, "nat is broken"));
  runner_.On({"/usr/sbin/iptables-save", "-t"}, Exited(0, ""));
  runner_.On({"/usr/sbin/iptables-save"}, Exited(1, ""));
  std::vector<OwnChain> chains = {
      {0, "filter", "FORWARD", kOwnForwardChain, {}},
      {0, "nat", "PREROUTING", kOwnPreroutingChain, {}},
  };
  std::vector<std::string> outcomes;
  m->ApplyOwnChains(chains, [&](size_t i, const Status& s) {
    outcomes.push_back(std::to_string(i) + (s ? " ok" : " " + s.error().text()));
  });
  // The error holds the exit status but not the captured text "nat is broken". The filter chain
  // has no rules and its listing is empty, so it succeeds without a write.
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"0 ok", "1 failed to list the nat table: exit status 4"}));
  EXPECT_EQ(runner_.argvs(), (std::vector<Argv>{{"/usr/sbin/iptables-save"},
                                                {"/usr/sbin/iptables-save", "-t", "filter"},
                                                {"/usr/sbin/iptables-save", "-t", "nat"}}));
}

// The kernel holds no legacy raw table (tables_ names nat and filter): listing it would make
// it, so nothing runs, and there is nothing to write or to remove.
TEST_F(OwnChainManagerTest, ALegacyTableTheKernelLacksIsLeftAlone) {
  auto m = makeLegacy(false);
  RawAcceptRule raw{"tcp", "10.0.0.1", "10.0.0.2", "", "80", "web"};
  ASSERT_TRUE(
      m->ApplyOwnChain(OwnChain{0, "raw", "PREROUTING", kOwnPreroutingChain, {raw, raw.Reply()}})
          .ok());
  std::vector<std::string> removed, left;
  ASSERT_TRUE(m->RemoveOwnChain(0, "raw", "PREROUTING", {raw}, removed, left).ok());
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(left.empty());
  // Not even a listing was run, neither for applying the chain nor for removing it.
  EXPECT_EQ(runner_.argvs(), std::vector<Argv>{});
}

// A container swept for the chain of an older file: absent (or the process gone) it costs one
// listing and nothing else; present, the same listing shows the parent too and one transaction
// takes both the chain and its jump out.
TEST_F(OwnChainManagerTest, RemovingWithoutSharedCopiesListsTheTableOnce) {
  const Argv save = {"nsenter", "-t", "812", "-n", "--", "/sbin/iptables-save", "-t", "nat"};
  const std::string natHead = "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n";
  struct Row {
    const char* what;
    ProcessResult listing;
  } absent[] = {
      {"no such chain", Exited(0, natHead + "COMMIT\n")},
      {"the process is gone",
       Exited(1, "nsenter: cannot open /proc/812/ns/net: No such file or directory\n")},
  };
  for (const Row& r : absent) {
    SCOPED_TRACE(r.what);
    runner_ = FakeRunner();
    // Scripted before make, which clears the recorded calls but not the answers.
    runner_.On(save, r.listing);
    auto m = make(false);
    std::vector<std::string> removed, left;
    // The empty list means that no copies of rules are looked for in the parent chain, so a
    // listing that fails counts as nothing to remove.
    Status s = m->RemoveOwnChain(812, "nat", "PREROUTING", {}, removed, left);
    EXPECT_TRUE(s.ok()) << s.error().text();
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(runner_.argvs(), std::vector<Argv>{save});
  }

  const std::string present = natHead + ":CORVANE-PREROUTING - [0:0]\n" +
                              "-A PREROUTING -j CORVANE-PREROUTING\n"
                              "-A CORVANE-PREROUTING -p tcp -m tcp --dport 80 -m comment "
                              "--comment web -j DNAT --to-destination 10.1.0.3:80\nCOMMIT\n";
  runner_ = FakeRunner();
  runner_.On(save, Exited(0, present));
  auto m = make(false);
  std::vector<std::string> removed, left;
  ASSERT_TRUE(m->RemoveOwnChain(812, "nat", "PREROUTING", {}, removed, left).ok());
  // The report names the jump and the chain; the flush between them is a step of the transaction
  // and is not reported.
  EXPECT_EQ(removed, (std::vector<std::string>{"-D PREROUTING -j CORVANE-PREROUTING",
                                               "-X CORVANE-PREROUTING"}));
  ASSERT_EQ(runner_.calls.size(), 2u);
  EXPECT_EQ(runner_.calls[0].argv, save);
  EXPECT_EQ(runner_.calls[1].argv,
            (Argv{"nsenter", "-t", "812", "-n", "--", "/sbin/iptables-restore", "--noflush"}));
  // The order matters: iptables refuses to delete a chain that is still referenced or still holds
  // rules, so the jump goes first, then the rules, then the chain.
  EXPECT_EQ(runner_.calls[1].input,
            "*nat\n-D PREROUTING -j CORVANE-PREROUTING\n-F CORVANE-PREROUTING\n-X "
            "CORVANE-PREROUTING\nCOMMIT\n");

  // With copies to look for, a table that cannot be listed is the removal's failure.
  runner_ = FakeRunner();
  runner_.On(save, Exited(4, "iptables: resource problem\n"));
  m = make(false);
  // Still holds the two lines of the removal above, which would fail the check for an empty
  // report.
  removed.clear();
  Status s = m->RemoveOwnChain(812, "nat", "PREROUTING",
                               {DnatRule{"", "0.0.0.0/0", "tcp", "80", "10.1.0.3", "80", "web"}},
                               removed, left);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "failed to list the nat table: exit status 4");
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(runner_.calls.size(), 1u) << "no write";
}

}  // namespace
}  // namespace corvane::iptables
