#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "iptables/fake_runner_test.h"
#include "iptables/iptables.h"

namespace corvane::iptables {
namespace {

using Argv = std::vector<std::string>;

// A runner that may be called from several threads. Every restore inside a container waits
// until `together` of them have begun (or a guard of 30 s runs out, which the test reports),
// so the containers' writes can end only when that many run at once. The restore inside
// process `failing` exits with status 1.
class GatedRunner : public ProcessRunner {
 public:
  GatedRunner(bool concurrent, size_t together, int64_t failing)
      : concurrent_(concurrent), together_(together), failing_(failing) {}

  ProcessResult Run(const Argv& argv, Capture) override {
    std::lock_guard lock(mu_);
    calls.push_back(argv);
    cv_.notify_all();
    return Exited(0, listing);
  }
  ProcessResult RunWithInput(const Argv& argv, Capture, std::string_view) override {
    std::unique_lock lock(mu_);
    calls.push_back(argv);
    bool inContainer = argv.size() > 2 && argv[1] == "-t";
    if (inContainer) {
      ++begun_;
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return begun_ >= together_; })) {
        gaveUp = true;
      }
      if (argv[2] == std::to_string(failing_)) return Exited(1, "bad rule");
    }
    return Exited(0);
  }
  bool Concurrent() const override { return concurrent_; }
  // Waits up to 30 s for `n` calls to have been made; tells whether they were.
  bool waitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }

  std::vector<Argv> calls;
  bool gaveUp = false;
  std::string listing;  // what every iptables-save prints; empty: no own chain, nothing else

 private:
  bool concurrent_;
  size_t together_;
  int64_t failing_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t begun_ = 0;
};

std::vector<OwnChain> hostAndContainers() {
  DnatRule dns{"", "0.0.0.0/0", "udp", "53", "172.18.0.5", "53", "dns"};
  std::vector<OwnChain> out = {
      {0, "filter", "FORWARD", kOwnForwardChain, {StatefulRule{"FORWARD"}}}};
  for (int64_t pid : {101, 102, 103, 104}) {
    out.push_back({pid, "nat", "PREROUTING", kOwnPreroutingChain, {dns}});
  }
  return out;
}

std::unique_ptr<Manager> managerOn(GatedRunner& runner, bool debug) {
  Programs programs;
  programs.legacyTables = "/nonexistent/ip_tables_names";  // no legacy listing
  auto m = NewManager(
      debug, runner, [](std::string_view) {}, programs);
  runner.calls.clear();  // the nft listing that chose the flavour
  return m;
}

TEST(ConcurrentApplyTest, ContainersAreWrittenTogetherAndOutcomesKeepTheirOrder) {
  GatedRunner runner(true, 4, 103);
  auto m = managerOn(runner, false);
  std::vector<Status> out;
  m->ApplyOwnChains(hostAndContainers(), [&](size_t i, const Status& s) {
    EXPECT_EQ(i, out.size());
    out.push_back(s);
  });
  EXPECT_FALSE(runner.gaveUp);
  ASSERT_EQ(out.size(), 5u);
  for (size_t i : {0, 1, 2, 4}) EXPECT_TRUE(out[i].ok()) << i;
  ASSERT_FALSE(out[3].ok());
  EXPECT_EQ(out[3].error().text(),
            "iptables-restore of nat CORVANE-PREROUTING failed: exit status 1\noutput: bad rule");
  // The host's chain is done before any container's begins; every target is listed once
  // and written once.
  ASSERT_EQ(runner.calls.size(), 10u);
  EXPECT_EQ(runner.calls[0], (Argv{"/usr/sbin/iptables-save"}));
  EXPECT_EQ(runner.calls[1][0], "/usr/sbin/iptables-restore");
  for (size_t i = 2; i < runner.calls.size(); ++i) EXPECT_EQ(runner.calls[i][0], "nsenter") << i;
}

// Without a runner that allows it, or with a trace to keep in order, the targets go one after
// another in their order: list, write.
TEST(ConcurrentApplyTest, OneAfterAnotherUnlessTheRunnerAllowsAndNothingIsTraced) {
  struct Case {
    bool concurrent, debug;
  };
  for (Case c : {Case{false, false}, Case{true, true}}) {
    GatedRunner runner(c.concurrent, 1, 0);
    auto m = managerOn(runner, c.debug);
    std::vector<Status> out;
    m->ApplyOwnChains(hostAndContainers(), [&](size_t i, const Status& s) {
      EXPECT_EQ(i, out.size());
      out.push_back(s);
    });
    ASSERT_EQ(out.size(), 5u);
    std::vector<std::string> pids;
    for (const Argv& a : runner.calls) {
      if (a[0] == "nsenter") pids.push_back(a[2]);
    }
    EXPECT_EQ(pids,
              (std::vector<std::string>{"101", "101", "102", "102", "103", "103", "104", "104"}))
        << c.concurrent << c.debug;
  }
}

// The host's listing begun ahead runs at once, on a thread of its own, and serves the next
// write of the host's tables in place of a listing of their own.
TEST(ConcurrentApplyTest, TheHostListingBegunAheadServesTheNextWrite) {
  GatedRunner runner(true, 4, 0);
  auto m = managerOn(runner, false);
  m->ListHostTablesAhead();
  ASSERT_TRUE(runner.waitForCalls(1)) << "the listing did not begin";
  std::vector<Status> out;
  m->ApplyOwnChains(hostAndContainers(), [&](size_t, const Status& s) { out.push_back(s); });
  ASSERT_EQ(out.size(), 5u);
  for (const Status& s : out) EXPECT_TRUE(s.ok());
  std::vector<Argv> hostSaves;
  for (const Argv& a : runner.calls) {
    if (a[0] == "/usr/sbin/iptables-save") hostSaves.push_back(a);
  }
  EXPECT_EQ(hostSaves, (std::vector<Argv>{{"/usr/sbin/iptables-save"}}));
  EXPECT_EQ(runner.calls[1][0], "/usr/sbin/iptables-restore");
}

// A listing begun ahead is never kept past the call that follows it: one that names no host
// target drops it, and the next write lists the host again. Without a runner that allows it,
// or with a trace, nothing is listed ahead.
TEST(ConcurrentApplyTest, AListingBegunAheadServesOneCallOnlyAndOnlyWhereAllowed) {
  GatedRunner runner(true, 1, 0);
  auto m = managerOn(runner, false);
  std::vector<OwnChain> containers = hostAndContainers();
  containers.erase(containers.begin());
  m->ListHostTablesAhead();
  m->ApplyOwnChains(containers, [](size_t, const Status&) {});
  m->ApplyOwnChains(hostAndContainers(), [](size_t, const Status&) {});
  size_t hostSaves = 0;
  for (const Argv& a : runner.calls) hostSaves += a[0] == "/usr/sbin/iptables-save";
  EXPECT_EQ(hostSaves, 2u);

  struct Case {
    bool concurrent, debug;
  };
  for (Case c : {Case{false, false}, Case{true, true}}) {
    GatedRunner plain(c.concurrent, 1, 0);
    auto pm = managerOn(plain, c.debug);
    pm->ListHostTablesAhead();
    EXPECT_TRUE(plain.calls.empty()) << c.concurrent << c.debug;
    pm->ApplyOwnChains(hostAndContainers(), [](size_t, const Status&) {});
    ASSERT_FALSE(plain.calls.empty());
    EXPECT_EQ(plain.calls[0], (Argv{"/usr/sbin/iptables-save"}));
  }
}

// The sweep's removals: every container holds our chain, so each one's transaction can end only
// when all four run at once; each outcome comes in its place with what went there.
TEST(ConcurrentApplyTest, RemovalsRunTogetherAndTellWhatWentInTheirOrder) {
  GatedRunner runner(true, 4, 103);
  runner.listing =
      "*nat\n:PREROUTING ACCEPT [0:0]\n:CORVANE-PREROUTING - [0:0]\n"
      "-A PREROUTING -j CORVANE-PREROUTING\nCOMMIT\n";
  auto m = managerOn(runner, false);
  std::vector<std::string> out;
  m->RemoveOwnChains({101, 102, 103, 104}, "nat", "PREROUTING",
                     [&](size_t i, const Status& s, const std::vector<std::string>& removed,
                         const std::vector<std::string>& left) {
                       EXPECT_EQ(left, std::vector<std::string>{});
                       EXPECT_EQ(i, out.size());
                       std::string got = s ? "" : s.error().text();
                       for (const std::string& l : removed) got += l + ";";
                       out.push_back(got);
                     });
  EXPECT_FALSE(runner.gaveUp);
  const std::string gone = "-D PREROUTING -j CORVANE-PREROUTING;-X CORVANE-PREROUTING;";
  EXPECT_EQ(out, (std::vector<std::string>{
                     gone, gone,
                     "iptables-restore of nat CORVANE-PREROUTING failed: exit status 1\n"
                     "output: bad rule",
                     gone}));
}

}  // namespace
}  // namespace corvane::iptables
