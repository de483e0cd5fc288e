#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "scheduler/test_log_test.h"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using TimePoint = Clock::TimePoint;
using Millis = std::chrono::milliseconds;

// The map key "front" differs from the network name "front-net", so a lookup by the wrong one
// shows. The second policy has a From, so neither its From nor its Selector may count as a named
// container; the DNAT selector counts unless it is empty.
config::ConfigPtr model(std::string container, std::string selector = "") {
  auto m = std::make_shared<config::NetworksConfig>();
  m->Networks["front"] = config::NetworkConfig{"front-net", "10.1.0.0/16", ""};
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

// A clock that plays a script of requests in simulated time. Every wait of the worker moves
// the time to the next scripted request (running it, then letting the worker look again) or to
// the end of the wait, whichever comes first; a pass spends time with Spend(), and the requests
// that fall in it run during it. When the script is played out and the worker would wait past
// its end, the clock ends the stop token: nothing then runs any more, and Played() returns.
class ScriptClock : public Clock {
 public:
  struct Step {
    long ms;
    std::function<void()> action;
  };

  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                 TimePoint until) const override {
    // The scripted action may come back to the worker through Wake(), so the caller's lock must
    // not be held while it runs.
    lock.unlock();
    std::function<void()> action;
    bool finish = false;
    {
      std::lock_guard<std::mutex> own(mu_);
      // A step that falls exactly on the end of the wait runs first. With a resync and a reconnect
      // both at 1000 ms, the worker therefore sees the two together and runs one pass.
      if (!script_.empty() && at(script_.front()) <= until) {
        now_ = std::max(now_, at(script_.front()));
        action = std::move(script_.front().action);
        script_.pop_front();
      } else if (script_.empty() && until > end_) {
        now_ = std::max(now_, end_);
        finish = true;
      } else {
        now_ = std::max(now_, until);
      }
    }
    // Runs with mu_ released, because a request reads Now(), which locks it.
    if (action) action();
    if (finish) {
      stop_.Cancel();
      // The last touch of this clock by the worker: the test may destroy it right after.
      std::lock_guard<std::mutex> own(mu_);
      played_ = true;
      // Notified with mu_ held, so the test can't return from Played() and destroy cv_ during this
      // call.
      cv_.notify_all();
    }
    // The caller expects its lock held again on return, as after a condition variable's wait.
    lock.lock();
  }

  // Moves the time on by `d`, running the requests that fall in it.
  void Spend(Duration d) const {
    // The target is fixed at the start, and steps up to and including it run on the way. Even a
    // pass of zero length therefore plays the steps due at its own moment: a start at 0 ms is
    // asked for during the first pass and stays pending after it.
    const TimePoint target = Now() + d;
    for (;;) {
      std::function<void()> action;
      {
        std::lock_guard<std::mutex> own(mu_);
        if (script_.empty() || at(script_.front()) > target) {
          now_ = std::max(now_, target);
          return;
        }
        now_ = std::max(now_, at(script_.front()));
        action = std::move(script_.front().action);
        script_.pop_front();
      }
      action();
    }
  }

  void Play(std::vector<Step> script, long endMs, Context stop) {
    std::lock_guard<std::mutex> own(mu_);
    script_.assign(script.begin(), script.end());
    end_ = start_ + Millis(endMs);
    stop_ = std::move(stop);
  }

  bool Played(Duration bound) const {
    std::unique_lock<std::mutex> own(mu_);
    // The bound is real time, not simulated, so a script that gets stuck fails the test instead of
    // hanging it.
    return cv_.wait_for(own, bound, [this] { return played_; });
  }

  long Ms(TimePoint t) const { return std::chrono::duration_cast<Millis>(t - start_).count(); }

 private:
  TimePoint at(const Step& s) const { return start_ + Millis(s.ms); }

  // Declared before now_ and end_, whose initial values are copied from it.
  const TimePoint start_ = TimePoint() + 1h;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable TimePoint now_ = start_;
  mutable std::deque<Step> script_;
  mutable bool played_ = false;
  TimePoint end_ = start_;
  // Play() replaces this with the token the scheduler was made with, so cancelling it ends the
  // worker.
  Context stop_ = Context::Background();
};

// One pass as the fake saw it: when it began, and the model's container.
struct Ran {
  long ms;
  std::string model;
  bool operator==(const Ran&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "{" << r.ms << ", " << r.model << "}";
}

// The set is sorted, so the result doesn't depend on the order of the starts; an empty set gives
// "".
std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Requests as the script writes them.
enum Ask {
  kFile,
  kBrokenFile,
  kReload,
  kBrokenReload,
  kStart,
  kStartProxy,
  kNetwork,
  kAttach,
  kReconnect
};

struct Timed {
  long ms;
  Ask ask;
};

// Both ends are included: 1000 to 1090 in steps of 10 gives ten requests.
std::vector<Timed> every(long fromMs, long toMs, long stepMs, Ask ask) {
  std::vector<Timed> out;
  for (long t = fromMs; t <= toMs; t += stepMs) out.push_back({t, ask});
  return out;
}

// A scheduler over the script clock; each good load gives the next model, "v1", "v2", ...
class Simulation {
 public:
  explicit Simulation(Options options, Duration passTakes = Duration::zero())
      : passTakes_(passTakes) {
    options.clock = &clock_;
    scheduler_ = std::make_unique<Scheduler>(
        stop_, model("v0"),
        [this]() -> Result<config::ConfigPtr> {
          std::lock_guard<std::mutex> lock(mu_);
          ++loads_;
          if (brokenFile_) return Error("failed to parse config: unexpected end of input");
          return model("v" + std::to_string(++version_));
        },
        [this](const config::ConfigPtr& m, const std::set<std::string>& started) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            ran_.push_back({clock_.Ms(clock_.Now()), m->IPs.begin()->second.ContainerName});
            started_.push_back(joined(started));
          }
          clock_.Spend(passTakes_);
          bool complete;
          {
            std::lock_guard<std::mutex> lock(mu_);
            complete = static_cast<int>(ran_.size()) > incompletePasses_;
          }
          scheduler_->PassEnded(complete);
        },
        options);
  }

  // Plays `asks` from the first pass on, then waits until `endMs` of simulated time.
  std::vector<Ran> Run(const std::vector<Timed>& asks, long endMs) {
    std::vector<ScriptClock::Step> script;
    for (const Timed& t : asks) script.push_back({t.ms, [this, a = t.ask] { ask(a); }});
    clock_.Play(std::move(script), endMs, stop_);
    // Runs the first pass on this thread at 0 ms, then starts the worker. As a scheduler starts
    // once, a Simulation can be run only once.
    scheduler_->Start(nullptr);
    EXPECT_TRUE(clock_.Played(10s)) << "the script did not play out";
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }

  // For each pass, the started containers it was given, joined by ",".
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int Loads() {
    std::lock_guard<std::mutex> lock(mu_);
    return loads_;
  }
  Scheduler& Get() { return *scheduler_; }
  // The first `n` passes leave steps undone.
  void EndIncomplete(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    incompletePasses_ = n;
  }

 private:
  void ask(Ask a) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set anew by each request, so load() sees the file as the latest request left it, and a
      // kReload after a kBrokenFile loads well.
      brokenFile_ = a == kBrokenFile || a == kBrokenReload;
    }
    switch (a) {
      case kFile:
      case kBrokenFile:
        scheduler_->FileChanged();
        break;
      case kReload:
      case kBrokenReload:
        scheduler_->Reload();
        break;
      case kStart:
        scheduler_->ContainerStarted("web-1");
        break;
      case kStartProxy:
        scheduler_->ContainerStarted("proxy");
        break;
      case kNetwork:
        scheduler_->NetworkChanged();
        break;
      case kAttach:
        scheduler_->AttachmentChanged();
        break;
      case kReconnect:
        scheduler_->Reconnected();
        break;
    }
  }

  ScriptClock clock_;
  Context stop_ = Context::WithCancel(Context::Background());
  Duration passTakes_;
  std::unique_ptr<Scheduler> scheduler_;
  std::mutex mu_;
  bool brokenFile_ = false;
  int version_ = 0;
  int loads_ = 0;
  std::vector<Ran> ran_;
  std::vector<std::string> started_;
  int incompletePasses_ = 0;
};

// The expected times follow from the spells. In the 60 ms trickle, the first start at 1000 meets
// the 2 s ceiling at 3000; the next burst begins at 3040 and its last start at 3940 gives 4040. In
// the 300 ms row, the start at 0 gives 2000, then the one at 2100 gives 4100, and so on.
// Attachments alone wait for the ceiling, 1000 + 2000, but a start at 1700 brings their pass
// forward to 1800.
TEST(SchedulerTest, TriggerSequencesGiveTheExpectedPasses) {
  const Options spells{.quietSpell = 100ms, .quietCeiling = 2s};
  struct Row {
    const char* what;
    Options options;
    Duration passTakes;
    std::vector<Timed> asks;
    long endMs;
    std::vector<Ran> want;
  } rows[] = {
      {"the first pass alone", spells, 0ms, {}, 5000, {{0, "v0"}}},
      {"a burst of starts gives one pass after the quiet spell",
       spells,
       0ms,
       every(1000, 1090, 10, kStart),
       5000,
       {{0, "v0"}, {1190, "v0"}}},
      {"a trickle of starts cannot hold passes off: the ceiling",
       spells,
       0ms,
       every(1000, 3940, 60, kStart),
       8000,
       {{0, "v0"}, {3000, "v0"}, {4040, "v0"}}},
      {"a start every 300 ms for 10 s with the shipped spells: a pass every 2 s or so",
       Options{},
       0ms,
       every(0, 9900, 300, kStart),
       15000,
       {{0, "v0"}, {2000, "v0"}, {4100, "v0"}, {6200, "v0"}, {8300, "v0"}, {10400, "v0"}}},
      {"a file that fails to load during a start's spell keeps the start",
       spells,
       0ms,
       {{1000, kStart}, {1050, kBrokenFile}},
       5000,
       {{0, "v0"}, {1100, "v0"}}},
      {"a file that loads during a start's spell covers the start",
       spells,
       0ms,
       {{1000, kStart}, {1050, kFile}},
       5000,
       {{0, "v0"}, {1050, "v1"}}},
      {"a start after a good load runs on the new model",
       spells,
       0ms,
       {{1000, kFile}, {1500, kStart}},
       5000,
       {{0, "v0"}, {1000, "v1"}, {1600, "v1"}}},
      {"a broken file alone gives no pass", spells, 0ms, {{1000, kBrokenFile}}, 5000, {{0, "v0"}}},
      {"a reload that fails to load still passes, on the last good model",
       spells,
       0ms,
       {{1000, kFile}, {2000, kBrokenReload}},
       5000,
       {{0, "v0"}, {1000, "v1"}, {2000, "v1"}}},
      {"requests during a pass give exactly one more pass after it",
       spells,
       500ms,
       {{1000, kReconnect},
        {1100, kFile},
        {1150, kStart},
        {1200, kReload},
        {1250, kReconnect},
        {1300, kNetwork}},
       5000,
       {{0, "v0"}, {1000, "v0"}, {1500, "v1"}}},
      {"network changes share the starts' quiet spell",
       spells,
       0ms,
       {{1000, kNetwork}, {1050, kStart}, {1100, kNetwork}},
       5000,
       {{0, "v0"}, {1200, "v0"}}},
      {"attachments alone wait for the ceiling",
       spells,
       0ms,
       {{1000, kAttach}, {1040, kAttach}},
       5000,
       {{0, "v0"}, {3000, "v0"}}},
      {"a restart's detach and attach, then its start: the start's quiet spell",
       spells,
       0ms,
       {{1000, kAttach}, {1040, kAttach}, {1700, kStart}},
       5000,
       {{0, "v0"}, {1800, "v0"}}},
      {"attachments do not stretch a start's quiet spell",
       spells,
       0ms,
       {{1000, kStart}, {1050, kAttach}},
       5000,
       {{0, "v0"}, {1100, "v0"}}},
      {"requests during the first pass give one pass after it",
       spells,
       300ms,
       {{100, kStart}, {150, kReconnect}},
       5000,
       {{0, "v0"}, {300, "v0"}}},
      {"the periodic resync keeps its beat",
       Options{.quietSpell = 100ms, .resyncPeriod = 1s},
       0ms,
       {},
       3500,
       {{0, "v0"}, {1000, "v0"}, {2000, "v0"}, {3000, "v0"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Declared before the simulation, so it is destroyed after it and the sink outlives the
    // scheduler.
    LogLines log;
    Simulation sim(r.options, r.passTakes);
    EXPECT_EQ(sim.Run(r.asks, r.endMs), r.want);
  }
}

// The load's outcome is told after the load's own line, for a failure and a success alike.
TEST(SchedulerTest, AFailedLoadHasItsLineAndThePendingStartRunsOnTheLastGoodModel) {
  LogLines log;
  Simulation sim({.quietSpell = 100ms});
  sim.Get().SetLoadOutcome([](const Status& loaded) {
    Logf("TEST: outcome {}", loaded ? std::string("loaded") : loaded.error().text());
  });
  EXPECT_EQ(sim.Run({{1000, kStart}, {1050, kBrokenFile}, {3000, kReload}}, 5000),
            (std::vector<Ran>{{0, "v0"}, {1100, "v0"}, {3000, "v1"}}));
  EXPECT_EQ(sim.Loads(), 2);
  EXPECT_EQ(log.All(), (std::vector<std::string>{
                           "MAIN: config file change detected, reloading and reconciling",
                           "MAIN: failed to reload config: failed to parse config: unexpected "
                           "end of input",
                           "TEST: outcome failed to parse config: unexpected end of input",
                           "TEST: outcome loaded",
                       }));
}

// A pass that left steps undone is followed by another after a wait that doubles up to its
// longest, and after a complete pass nothing more comes.
TEST(SchedulerTest, AnIncompletePassIsTriedAgainAfterAGrowingWait) {
  LogLines log;
  Simulation sim({.quietSpell = 100ms, .retry = {.first = 1s, .longest = 4s}});
  sim.EndIncomplete(5);
  EXPECT_EQ(
      sim.Run({}, 20000),
      (std::vector<Ran>{
          {0, "v0"}, {1000, "v0"}, {3000, "v0"}, {7000, "v0"}, {11000, "v0"}, {15000, "v0"}}));
  const std::string again = "MAIN: the last pass left steps undone, reconciling again";
  EXPECT_EQ(log.All(), (std::vector<std::string>(5, again)));
}

// Another request during the wait runs its pass at once, which serves the retry too; the wait
// after it goes on growing while passes stay incomplete, and starts again from the first after a
// complete one.
TEST(SchedulerTest, ARequestDuringTheRetryWaitServesItAndTheWaitGoesOnGrowing) {
  LogLines log;
  Simulation sim({.quietSpell = 100ms, .retry = {.first = 1s, .longest = 8s}});
  sim.EndIncomplete(2);
  EXPECT_EQ(sim.Run({{500, kFile}, {4000, kFile}}, 9000),
            (std::vector<Ran>{{0, "v0"}, {500, "v1"}, {2500, "v1"}, {4000, "v2"}}));
  EXPECT_EQ(log.All(), (std::vector<std::string>{
                           "MAIN: config file change detected, reloading and reconciling",
                           "MAIN: the last pass left steps undone, reconciling again",
                           "MAIN: config file change detected, reloading and reconciling",
                       }));
}

// The reconnect falls on the resync's beat at 1000, so that pass has two reasons and no resync
// line. The one line expected comes from the pass at 2000.
TEST(SchedulerTest, OnlyAResyncAloneHasTheResyncLine) {
  LogLines log;
  Simulation sim({.quietSpell = 100ms, .resyncPeriod = 1s});
  EXPECT_EQ(sim.Run({{1000, kReconnect}}, 2500),
            (std::vector<Ran>{{0, "v0"}, {1000, "v0"}, {2000, "v0"}}));
  EXPECT_EQ(log.All(), std::vector<std::string>{"MAIN: periodic resync, reconciling"});
}

// A pass names the containers whose starts it covers, so that it can place them first; one that
// covers no start names none.
TEST(SchedulerTest, APassNamesTheStartsItCovers) {
  // The network change at 1080 is the last event of the first burst and moves its pass to 1180,
  // which covers both starts. The file loaded at 3050 brings the start of 3000 into its own pass,
  // so no other follows at 3100.
  Simulation sim({.quietSpell = 100ms});
  EXPECT_EQ(sim.Run({{1000, kStart},
                     {1050, kStartProxy},
                     {1080, kNetwork},
                     {2000, kReconnect},
                     {3000, kStart},
                     {3050, kFile}},
                    5000),
            (std::vector<Ran>{{0, "v0"}, {1180, "v0"}, {2000, "v0"}, {3050, "v1"}}));
  EXPECT_EQ(sim.Started(), (std::vector<std::string>{"", "proxy,web-1", "", "web-1"}));
}

TEST(SchedulerTest, PassesBegunCountsTheFirstPassAndEveryLaterOne) {
  Simulation sim({.quietSpell = 100ms});
  EXPECT_EQ(sim.Get().PassesBegun(), 0);
  sim.Run({{1000, kReconnect}, {2000, kStart}}, 3000);
  // The first pass, the reconnect's at 1000 and the start's at 2100.
  EXPECT_EQ(sim.Get().PassesBegun(), 3);
}

// What the passes of a scheduler on the real clock share with the test.
struct Passes {
  std::mutex mu;
  std::condition_variable cv;
  int inPass = 0, count = 0;
  bool overlapped = false;

  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu);
    // Compares the running total, so passes that ended before the call count too.
    return cv.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

// A pass that counts into `passes`, and holds it, so that it outlives a pass still running on
// the worker when the test ends.
Pass keeping(std::shared_ptr<Passes> passes) {
  return [passes](const config::ConfigPtr&, const std::set<std::string>&) {
    std::lock_guard<std::mutex> lock(passes->mu);
    passes->overlapped = passes->overlapped || ++passes->inPass > 1;
    --passes->inPass;
    ++passes->count;
    passes->cv.notify_all();
  };
}

// The real clock and threads: requests from many threads, passes that never overlap.
TEST(SchedulerThreadsTest, TriggersFromManyThreadsNeverOverlapPasses) {
  Context stop = Context::WithCancel(Context::Background());
  auto passes = std::make_shared<Passes>();
  Scheduler s(stop, model("web-1"), [] { return Result<config::ConfigPtr>(model("web-2")); },
              keeping(passes), {.quietSpell = 1ms});
  s.Start(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads report file changes and even ones starts, so passes with and without a load
      // mix.
      for (int i = 0; i < 50; ++i) t % 2 ? s.FileChanged() : s.ContainerStarted("web-1");
    });
  }
  for (auto& th : threads) th.join();
  // The 200 requests may merge into far fewer passes; only the first pass and one later are
  // certain.
  EXPECT_TRUE(passes->WaitFor(2));
  stop.Cancel();
  // Cancelling doesn't interrupt a pass in progress, so the shared fields still need the lock.
  std::lock_guard<std::mutex> lock(passes->mu);
  EXPECT_FALSE(passes->overlapped);
}

TEST(SchedulerThreadsTest, NamesFollowTheModelThatLoaded) {
  Context stop = Context::WithCancel(Context::Background());
  auto passes = std::make_shared<Passes>();
  Scheduler s(
      stop, model("web-1", "proxy"), [] { return Result<config::ConfigPtr>(model("web-2")); },
      keeping(passes));
  struct Row {
    std::string name, id;
    bool named;
  } before[] = {
      {"web-1", "", true},  {"", "web-1", true},      {"proxy", "9f3a", true},
      {"web-2", "", false}, {"from-only", "", false}, {"forward-selector", "", false},
      {"", "", false},
  };
  // Checked before Start(): the constructor already sets the names from its model. The "proxy" row
  // matches by name although its ID is unknown.
  for (const Row& r : before) {
    EXPECT_EQ(s.Names(r.name, r.id), r.named) << r.name << "/" << r.id;
  }
  s.Start(nullptr);
  s.FileChanged();
  // With no resync period set, the second pass can only come from the file change. turn() sets the
  // new model before it runs that pass, so the names below are settled once it is counted.
  ASSERT_TRUE(passes->WaitFor(2));
  EXPECT_TRUE(s.Names("web-2", ""));
  EXPECT_FALSE(s.Names("web-1", ""));
  EXPECT_FALSE(s.Names("proxy", "")) << "the new model has no DNAT selector";
  EXPECT_TRUE(s.NamesNetwork("front-net"));
  EXPECT_FALSE(s.NamesNetwork("front"));
  EXPECT_FALSE(s.NamesNetwork("other-net"));
  stop.Cancel();
}

}  // namespace
}  // namespace corvane::scheduler
