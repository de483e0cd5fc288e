/*
 * Drives a Manager through a fake runner that answers the save commands with canned listings, and
 * checks which iptables program it settles on and what it reports. A temporary file stands in for
 * the kernel's list of legacy tables, which decides whether legacy is listed at all. Making the
 * Manager already takes the first look, so answers and paths must be set before NewManager;
 * DetectFlavour then looks again, and its report tells a change against the last choice made. The
 * last test moves a clock by hand to show what happens to commands once the pass's deadline is
 * reached.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "iptables/fake_runner_test.h"
#include "iptables/iptables.h"
#include "iptables/tables_file_test.h"

namespace corvane::iptables {
namespace {

using Argv = std::vector<std::string>;

// These paths equal the defaults in Programs, which the tests leave as they are except for
// legacyTables.
const std::string kLegacy = "/usr/sbin/iptables-legacy";
const std::string kStandard = "/usr/sbin/iptables";
const std::string kLegacySave = "/usr/sbin/iptables-legacy-save";
const std::string kNftSave = "/usr/sbin/iptables-nft-save";

// clang-format off
// Docker's tables with one bridge, docker0, as iptables-save prints them.
const std::string kDockerSave =
    "*nat\n"
    ":PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"
    ":DOCKER - [0:0]\n"
    "-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER\n"
    "-A OUTPUT ! -d 127.0.0.0/8 -m addrtype --dst-type LOCAL -j DOCKER\n"
    "-A POSTROUTING -s 172.17.0.0/16 ! -o docker0 -j MASQUERADE\n"
    "-A DOCKER -i docker0 -j RETURN\n"
    "COMMIT\n"
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n:DOCKER - [0:0]\n"
    ":DOCKER-ISOLATION-STAGE-1 - [0:0]\n:DOCKER-ISOLATION-STAGE-2 - [0:0]\n:DOCKER-USER - [0:0]\n"
    "-A FORWARD -j DOCKER-USER\n"
    "-A FORWARD -j DOCKER-ISOLATION-STAGE-1\n"
    "-A FORWARD -o docker0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A FORWARD -o docker0 -j DOCKER\n"
    "-A FORWARD -i docker0 ! -o docker0 -j ACCEPT\n"
    "-A FORWARD -i docker0 -o docker0 -j ACCEPT\n"
    "-A DOCKER-ISOLATION-STAGE-1 -i docker0 ! -o docker0 -j DOCKER-ISOLATION-STAGE-2\n"
    "-A DOCKER-ISOLATION-STAGE-2 -o docker0 -j DROP\n"
    "-A DOCKER-USER -j RETURN\n"
    "COMMIT\n";
// Engine 28's jump from FORWARD, with a bridge of a network of its own, in nft; the save
// program's note of legacy tables comes first.
const std::string kEngine28NftSave =
    "# Warning: iptables-legacy tables present, use iptables-legacy-save to see them\n"
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n:DOCKER-FORWARD - [0:0]\n"
    ":DOCKER-USER - [0:0]\n"
    "-A FORWARD -j DOCKER-USER\n"
    "-A FORWARD -j DOCKER-FORWARD\n"
    "-A DOCKER-FORWARD -i br-5e1f0a2b3c4d -j ACCEPT\n"
    "COMMIT\n";
// What an earlier Docker set-up left in legacy: its DOCKER-USER, which nothing jumps to.
const std::string kStaleDockerUserSave =
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:DOCKER-USER - [0:0]\n"
    "-A DOCKER-USER -j RETURN\n"
    "COMMIT\n";
// A host without Docker: the built-in filter chains with no rules and no nat table, which must
// count as nothing found and not as a failure.
const std::string kEmptySave =
    "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n";
// clang-format on

const std::string kDockerSigns =
    "5 jumps to Docker's chains, 1 MASQUERADE rule, 7 bridge rules, a DOCKER-USER chain";
// Two jumps, from FORWARD to DOCKER-USER and to DOCKER-FORWARD, and one bridge rule, the br- one
// inside DOCKER-FORWARD.
const std::string kEngine28Signs = "2 jumps to Docker's chains, 1 bridge rule, a DOCKER-USER chain";
// The runner's answer is made with Signaled("killed at ..."); the "signal: " in front is part of
// how the Manager words that failure.
const std::string kTimedOut = "signal: killed at the time limit of 1m0s";

using testing::TablesFile;

// One pair of answers, one for each flavour's save command, and what the Manager must make of it.
// Evidence and problem are compared whole, so a change to their wording in ChooseFlavour has to be
// made here too.
struct Case {
  const char* what;
  ProcessResult legacy;
  ProcessResult nft;
  std::string binary;  // chosen; with `known` false, the one kept from before (the default)
  bool known;
  std::string evidence;
  std::string problem;
};

// Covers the branches of ChooseFlavour: one flavour live, both live, neither live, and a failed
// listing beside a live, an empty or another failed one.
TEST(FlavourTest, ChosenWhereDockersRulesAreAndEveryDoubtSaid) {
  // With nat and filter named here, the Manager takes legacy tables to exist and lists them in
  // each case below.
  TablesFile tables("nat\nfilter\n");
  ASSERT_TRUE(tables.ok());
  // The 5 jumps in kDockerSigns are three from FORWARD (DOCKER-USER, DOCKER-ISOLATION-STAGE-1,
  // DOCKER) and one each from nat PREROUTING and OUTPUT. The 7 bridge rules are four in FORWARD,
  // one in each isolation chain and the RETURN in nat DOCKER; "-A FORWARD -o docker0 -j DOCKER" is
  // in both counts. The MASQUERADE rule names docker0 too, but is counted apart.
  const Case cases[] = {
      {"Docker in legacy", Exited(0, kDockerSave), Exited(0, kEmptySave), kLegacy, true,
       "iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: " + kDockerSigns +
           "; in nft: nothing of Docker's",
       ""},
      {"Docker in nft (Engine 28)", Exited(0, kEmptySave), Exited(0, kEngine28NftSave), kStandard,
       true,
       "iptables flavour nft (/usr/sbin/iptables): in legacy: nothing of Docker's; in nft: " +
           kEngine28Signs,
       ""},
      {"a stale legacy DOCKER-USER on an nft host", Exited(0, kStaleDockerUserSave),
       Exited(0, kDockerSave), kStandard, true,
       "iptables flavour nft (/usr/sbin/iptables): in legacy: a DOCKER-USER chain that nothing "
       "jumps to; in nft: " +
           kDockerSigns,
       ""},
      {"the legacy listing timed out, nothing in nft", Signaled("killed at the time limit of 1m0s"),
       Exited(0, kEmptySave), kStandard, false,
       "iptables flavour not chosen: in legacy: not listed (" + kTimedOut +
           "); in nft: nothing of Docker's",
       "the legacy tables could not be listed: " + kTimedOut +
           "; no iptables flavour is chosen and no rule is written until a pass can tell where "
           "Docker's rules are"},
      {"the legacy listing timed out, Docker in nft", Signaled("killed at the time limit of 1m0s"),
       Exited(0, kDockerSave), kStandard, true,
       "iptables flavour nft (/usr/sbin/iptables): in legacy: not listed (" + kTimedOut +
           "); in nft: " + kDockerSigns,
       "the legacy tables could not be listed: " + kTimedOut +
           "; using nft, where Docker's rules "
           "are"},
      {"the nft program cannot start, Docker in legacy", Exited(0, kDockerSave),
       NotStarted("fork/exec /usr/sbin/iptables-nft-save: no such file or directory"), kLegacy,
       true,
       "iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: " + kDockerSigns +
           "; in nft: not listed (fork/exec /usr/sbin/iptables-nft-save: no such file or "
           "directory)",
       "the nft tables could not be listed: fork/exec /usr/sbin/iptables-nft-save: no such file "
       "or directory; using legacy, where Docker's rules are"},
      {"Docker's rules in both", Exited(0, kDockerSave), Exited(0, kEngine28NftSave), kLegacy, true,
       "iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: " + kDockerSigns +
           "; in nft: " + kEngine28Signs,
       "Docker's rules are in both iptables flavours: using legacy; see which one Docker uses "
       "now and remove the other one's rules"},
      {"both listings fail", Exited(2, "garbage"), Signaled("segmentation fault"), kStandard, false,
       "iptables flavour not chosen: in legacy: not listed (exit status 2); in nft: not listed "
       "(signal: segmentation fault)",
       "the legacy tables could not be listed: exit status 2; the nft tables could not be "
       "listed: signal: segmentation fault; no iptables flavour is chosen and no rule is written "
       "until a pass can tell where Docker's rules are"},
      {"no Docker yet, a legacy DOCKER-USER alone", Exited(0, kStaleDockerUserSave),
       Exited(0, kEmptySave), kLegacy, true,
       "iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: a DOCKER-USER chain that "
       "nothing jumps to; in nft: nothing of Docker's",
       ""},
      {"no Docker anywhere", Exited(0, kEmptySave), Exited(0, ""), kStandard, true,
       "iptables flavour nft (/usr/sbin/iptables): in legacy: nothing of Docker's; in nft: "
       "nothing of Docker's",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new runner for each case, so that the recorded commands below belong to this case alone.
    FakeRunner runner;
    runner.On({kLegacySave}, c.legacy);
    runner.On({kNftSave}, c.nft);
    Programs p;
    p.legacyTables = tables.path();
    std::vector<std::string> trace;
    auto m = NewManager(
        true, runner, [&](std::string_view l) { trace.emplace_back(l); }, p);
    // Checked before DetectFlavour is called: the constructor has chosen already. In the cases
    // that cannot tell, this is the default program.
    EXPECT_EQ(m->Binary(), c.binary);
    EXPECT_EQ(m->FlavourKnown(), c.known);
    // Exactly one listing of each flavour, legacy first. The parentheses keep the commas inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(runner.argvs(), (std::vector<Argv>{{kLegacySave}, {kNftSave}}));
    // The save program may print notes of its own beside the listing, so the listings are captured
    // without standard error.
    for (const auto& call : runner.calls) EXPECT_EQ(call.capture, Capture::kStdoutDropStderr);
    EXPECT_TRUE(trace.empty());  // the listings are not traced
    // The pass looks again and logs what it finds.
    FlavourReport r = m->DetectFlavour();
    EXPECT_EQ(r.evidence, c.evidence);
    EXPECT_EQ(r.problem, c.problem);
    // The second look gets the same answers as the constructor's, so there is no change to tell; a
    // look that cannot choose tells none either.
    EXPECT_EQ(r.change, "");
  }
}

// Listing a legacy table creates it: without one in the kernel, legacy is not listed.
TEST(FlavourTest, NoLegacyTableIsNotListed) {
  // Names are compared as whole lines, so "filters" must not pass for "filter". Either nat or
  // filter alone is enough for a listing: nat is shown here, filter in the next test.
  TablesFile natOnly("nat\n"), none(""), longer("filters\nmangle\n");
  ASSERT_TRUE(natOnly.ok() && none.ok() && longer.ok());
  struct Tables {
    const char* what;
    std::string path;
    bool listed;
  };
  const Tables cases[] = {
      {"no such file", "/nonexistent/ip_tables_names", false},
      {"no legacy table", none.path(), false},
      {"another name that begins with filter", longer.path(), false},
      {"only nat", natOnly.path(), true},
  };
  for (const Tables& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner runner;
    // Docker's rules wait in legacy in every case, so a listing made by mistake would show at once
    // as a choice of legacy. The nft command gets no answer of its own and lists as nothing of
    // Docker's.
    runner.On({kLegacySave}, Exited(0, kDockerSave));
    Programs p;
    p.legacyTables = c.path;
    auto m = NewManager(
        false, runner, [](std::string_view) {}, p);
    EXPECT_EQ(m->Binary(), c.listed ? kLegacy : kStandard);
    // The chain follows from the program chosen: DOCKER-USER with legacy, FORWARD with the other.
    EXPECT_EQ(m->ForwardChain(), c.listed ? "DOCKER-USER" : "FORWARD");
    EXPECT_EQ(runner.argvs(), c.listed ? (std::vector<Argv>{{kLegacySave}, {kNftSave}})
                                       : (std::vector<Argv>{{kNftSave}}));
    // "no tables" says that legacy was not asked, unlike "nothing of Docker's", which says that it
    // was asked and showed none.
    EXPECT_EQ(m->DetectFlavour().evidence,
              c.listed ? "iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: " +
                             kDockerSigns + "; in nft: nothing of Docker's"
                       : "iptables flavour nft (/usr/sbin/iptables): in legacy: no tables; in "
                         "nft: nothing of Docker's");
  }
}

// After an Engine restart the pass looks again: a move of Docker's rules moves the daemon's,
// and says so; a flavour that cannot be told keeps no rule going to the old one.
TEST(FlavourTest, LookingAgainFollowsDockerAndSaysWhatChanged) {
  TablesFile tables("filter\n");
  ASSERT_TRUE(tables.ok());
  FakeRunner runner;
  // Only legacy shows Docker at first, so the Manager starts out on legacy.
  runner.On({kLegacySave}, Exited(0, kDockerSave));
  Programs p;
  p.legacyTables = tables.path();
  auto m = NewManager(
      false, runner, [](std::string_view) {}, p);
  ASSERT_EQ(m->Binary(), kLegacy);

  // The old answers go first, so that each look sees only the listings set for it.
  runner.ClearAnswers();
  // Docker has moved to nft and left its DOCKER-USER chain behind in legacy. Nothing jumps to that
  // chain, so legacy is not live and must not win.
  runner.On({kLegacySave}, Exited(0, kStaleDockerUserSave));
  runner.On({kNftSave}, Exited(0, kEngine28NftSave));
  FlavourReport moved = m->DetectFlavour();
  EXPECT_EQ(m->Binary(), kStandard);
  EXPECT_EQ(m->ForwardChain(), "FORWARD");
  EXPECT_EQ(moved.change,
            "iptables flavour changed: rules go to nft (/usr/sbin/iptables, chain FORWARD) now, "
            "not /usr/sbin/iptables-legacy");
  EXPECT_EQ(moved.problem, "");

  runner.ClearAnswers();
  // Legacy may hold Docker's rules or not, and nft shows none, so no flavour can be chosen.
  runner.On({kLegacySave}, Signaled("killed at the time limit of 1m0s"));
  runner.On({kNftSave}, Exited(0, kEmptySave));
  FlavourReport unknown = m->DetectFlavour();
  EXPECT_FALSE(m->FlavourKnown());
  // The program stays as it was while the flavour is unknown, so no change is reported.
  EXPECT_EQ(unknown.change, "");

  runner.ClearAnswers();
  runner.On({kLegacySave}, Exited(0, kDockerSave));
  FlavourReport back = m->DetectFlavour();
  EXPECT_TRUE(m->FlavourKnown());
  EXPECT_EQ(m->Binary(), kLegacy);
  EXPECT_EQ(m->ForwardChain(), "DOCKER-USER");
  // The change is told against the last choice made, across the look that could not tell.
  EXPECT_EQ(back.change,
            "iptables flavour changed: rules go to legacy (/usr/sbin/iptables-legacy, chain "
            "DOCKER-USER) now, not /usr/sbin/iptables");
  EXPECT_EQ(m->DetectFlavour().change, "");  // unchanged
}

// Past the pass's deadline no command starts: each fails at once, and they are counted.
TEST(FlavourTest, NoCommandStartsAfterTheDeadline) {
  FakeRunner runner;
  Programs p;
  // Without this file legacy is not listed, and making the Manager costs one command, the nft
  // listing.
  p.legacyTables = "/nonexistent/ip_tables_names";
  auto m = NewManager(
      false, runner, [](std::string_view) {}, p);
  // Drops the constructor's listing from the record, so that the count at the end starts from
  // zero.
  runner.calls.clear();
  // Time stands still until the test moves `now`, and WaitUntil returns at once, so the test does
  // not depend on real time.
  struct StoppedClock : Clock {
    TimePoint now = TimePoint() + std::chrono::hours(1);
    TimePoint Now() const override { return now; }
    void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&,
                   TimePoint) const override {}
  } clock;
  m->SetDeadline(clock.now + std::chrono::seconds(1), clock);
  ASSERT_TRUE(m->EnsureIPForward().ok());
  // Brings the clock exactly to the deadline, not past it: the moment itself already counts as too
  // late.
  clock.now += std::chrono::seconds(1);
  // This step tries two commands. The refused listing counts as an empty chain, so the insertion
  // is still tried and refused as well, and the error returned is the insertion's.
  Status s = m->EnsureEstablishedRelated("FORWARD");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "iptables -w -I FORWARD -m state --state established,related -j ACCEPT failed: not "
            "started: the pass's deadline has passed\noutput: ");
  // The same call that succeeded a second earlier now fails with the deadline as its reason.
  Status fwd = m->EnsureIPForward();
  EXPECT_EQ(fwd.error().text(),
            "failed to enable ip_forward: not started: the pass's deadline has passed\noutput: ");
  // Refused commands do not reach the runner given to the Manager, so it has seen only the first
  // EnsureIPForward.
  EXPECT_EQ(runner.calls.size(), 1u);  // only the first
  EXPECT_EQ(m->TakeNotStarted(), 3);   // the listing, the insertion, the switch
  // Taking the count also resets it, so a pass does not report the refusals of an earlier one.
  EXPECT_EQ(m->TakeNotStarted(), 0);
  // Without a deadline commands start again, although the clock still stands at the old one.
  m->SetDeadline(std::nullopt, clock);
  EXPECT_TRUE(m->EnsureIPForward().ok());
  EXPECT_EQ(runner.calls.size(), 2u);
}

}  // namespace
}  // namespace corvane::iptables
