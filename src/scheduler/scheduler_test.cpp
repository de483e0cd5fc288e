#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scheduler/test_log_test.h"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogLines;

config::ConfigPtr model(std::string container, std::string selector = "") {
  auto m = std::make_shared<config::NetworksConfig>();
  m->IPs["10.1.0.7"] = config::IPConfig{"10.1.0.7", std::move(container), "", ""};
  config::PolicyConfig dnat;
  dnat.Nat = "dnat";
  dnat.Selector = std::move(selector);
  dnat.To = "10.1.0.7";
  m->Policies.push_back(dnat);
  config::PolicyConfig forward;
  forward.From = "from-only";
  forward.Selector = "forward-selector";
  m->Policies.push_back(forward);
  return m;
}

// A scheduler whose passes record the model they ran on and can be held inside a pass.
class SchedulerTest : public ::testing::Test {
 protected:
  void Make(Options options = {}) {
    scheduler = std::make_unique<Scheduler>(
        stop, model("web-1", "proxy"),
        [this]() -> Result<config::ConfigPtr> {
          std::lock_guard<std::mutex> lock(mu);
          ++loads;
          if (!nextLoad) return Error("failed to read config file /x: no such file or directory");
          return nextLoad;
        },
        [this](const config::ConfigPtr& m) {
          std::unique_lock<std::mutex> lock(mu);
          if (++inPass > 1) overlapped = true;
          ranOn.push_back(m->IPs.begin()->second.ContainerName);
          cv.notify_all();
          cv.wait(lock, [this] { return !holdPasses; });
          --inPass;
        },
        options);
  }
  void TearDown() override {
    stop.Cancel();
    Release();
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu);
    holdPasses = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    holdPasses = false;
    cv.notify_all();
  }
  bool WaitInPass() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [this] { return inPass > 0; });
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> lock(mu);
    return ranOn;
  }
  void SetNextLoad(config::ConfigPtr m) {
    std::lock_guard<std::mutex> lock(mu);
    nextLoad = std::move(m);
  }

  LogLines log;
  Context stop = Context::WithCancel(Context::Background());
  std::unique_ptr<Scheduler> scheduler;
  std::mutex mu;
  std::condition_variable cv;
  config::ConfigPtr nextLoad;
  int loads = 0;
  int inPass = 0;
  bool overlapped = false;
  bool holdPasses = false;
  std::vector<std::string> ranOn;
};

TEST_F(SchedulerTest, FirstPassRunsOnTheCallerOverTheStartingModel) {
  Make();
  scheduler->RunFirstPass();
  EXPECT_EQ(Ran(), std::vector<std::string>{"web-1"});
  EXPECT_EQ(scheduler->PassesDone(), 1);
  EXPECT_TRUE(log.All().empty());
}

// A file that does not load leaves the last good model in force: later passes that other
// triggers ask for run on it.
TEST_F(SchedulerTest, FileChangeLoadsAndABrokenFileKeepsTheLastGoodModel) {
  Make({.quietSpell = 20ms});
  scheduler->Start();
  SetNextLoad(model("web-2"));
  scheduler->FileChanged();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() == 1; }));
  EXPECT_EQ(Ran(), std::vector<std::string>{"web-2"});

  SetNextLoad(nullptr);
  scheduler->FileChanged();
  ASSERT_TRUE(Eventually([&] { return log.Count("MAIN: failed to reload config: ") == 1; }));
  scheduler->ContainerStarted();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() == 2; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"web-2", "web-2"}));
  EXPECT_EQ(log.All(), (std::vector<std::string>{
                           "MAIN: config file change detected, reloading and reconciling",
                           "MAIN: config file change detected, reloading and reconciling",
                           "MAIN: failed to reload config: failed to read config file /x: no "
                           "such file or directory",
                       }));
}

TEST_F(SchedulerTest, ReloadRunsAPassEvenWhenTheFileDoesNotLoad) {
  Make();
  scheduler->Start();
  scheduler->Reload();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() == 1; }));
  EXPECT_EQ(Ran(), std::vector<std::string>{"web-1"});
  EXPECT_EQ(log.Count("MAIN: failed to reload config: "), 1);
  EXPECT_EQ(log.Count("MAIN: config file change detected"), 0);
}

// However many requests of whatever kind come while a pass runs, one more pass follows it.
TEST_F(SchedulerTest, RequestsDuringAPassGiveExactlyOneMorePass) {
  Make({.quietSpell = 10ms});
  SetNextLoad(model("web-3"));
  scheduler->Start();
  Hold();
  scheduler->Reconnected();
  ASSERT_TRUE(WaitInPass());
  for (int i = 0; i < 5; ++i) {
    scheduler->FileChanged();
    scheduler->ContainerStarted();
    scheduler->Reconnected();
    scheduler->Reload();
  }
  std::this_thread::sleep_for(50ms);  // the quiet spell of the last start has passed
  Release();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scheduler->PassesDone(), 2);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"web-1", "web-3"}));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(loads, 1) << "one load for the coalesced file change and reload";
  EXPECT_FALSE(overlapped);
}

TEST_F(SchedulerTest, ABurstOfStartsWaitsForTheQuietSpellAndGivesOnePass) {
  Make({.quietSpell = 300ms});
  scheduler->Start();
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    scheduler->ContainerStarted();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 300ms);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(scheduler->PassesDone(), 1);
}

TEST_F(SchedulerTest, TriggersFromManyThreadsNeverOverlapPasses) {
  Make({.quietSpell = 1ms});
  SetNextLoad(model("web-4"));
  scheduler->Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        t % 2 ? scheduler->FileChanged() : scheduler->ContainerStarted();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() >= 1; }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_FALSE(overlapped);
}

TEST_F(SchedulerTest, PeriodicResyncRunsFullPasses) {
  Make({.resyncPeriod = 50ms});
  scheduler->Start();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() >= 3; }));
  EXPECT_GE(log.Count("MAIN: periodic resync, reconciling"), 3);
}

TEST_F(SchedulerTest, NothingRunsAfterTheStop) {
  Make({.quietSpell = 1ms, .resyncPeriod = 20ms});
  scheduler->Start();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() >= 1; }));
  stop.Cancel();
  std::this_thread::sleep_for(50ms);  // a pass that had begun may still end
  const int passes = scheduler->PassesDone();
  scheduler->FileChanged();
  scheduler->Reconnected();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(scheduler->PassesDone(), passes);
}

TEST_F(SchedulerTest, NamesFollowTheModelThatLoaded) {
  Make();
  struct Row {
    std::string name, id;
    bool named;
  } before[] = {
      {"web-1", "", true},  {"", "web-1", true},      {"proxy", "9f3a", true},
      {"web-2", "", false}, {"from-only", "", false}, {"forward-selector", "", false},
      {"", "", false},
  };
  for (const Row& r : before) {
    EXPECT_EQ(scheduler->Names(r.name, r.id), r.named) << r.name << "/" << r.id;
  }
  SetNextLoad(model("web-2"));
  scheduler->Start();
  scheduler->FileChanged();
  ASSERT_TRUE(Eventually([&] { return scheduler->PassesDone() == 1; }));
  EXPECT_TRUE(scheduler->Names("web-2", ""));
  EXPECT_FALSE(scheduler->Names("web-1", ""));
  EXPECT_FALSE(scheduler->Names("proxy", "")) << "the new model has no DNAT selector";
}

}  // namespace
}  // namespace corvane::scheduler
