#include "scheduler/event_follower.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "scheduler/test_log_test.h"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::LogLines;

// One subscription as the fake Engine plays it.
struct Session {
  bool accepted = true;
  std::vector<docker::ContainerEvent> events;
  bool holdOpen = false;  // then end only with the stop
  std::string error = "failed to follow container events: the Docker daemon ended the stream";
};

class FakeEventStream : public docker::EventStream {
 public:
  Status FollowContainerStarts(
      const Context& ctx, const std::function<void()>& onOpen,
      const std::function<void(const docker::ContainerEvent&)>& onEvent) override {
    Session s;
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(Clock::now());
      if (!script.empty()) {
        s = script.front();
        script.pop_front();
      } else {
        s.holdOpen = true;
      }
    }
    if (!s.accepted) return Error(s.error);
    onOpen();
    for (const auto& ev : s.events) onEvent(ev);
    if (s.holdOpen) {
      ctx.WaitUntil(Clock::now() + 1h);
      return Error("failed to follow container events: context canceled");
    }
    return Error(s.error);
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }

  std::mutex mu;
  std::deque<Session> script;
  std::vector<Clock::time_point> calls;
};

docker::ContainerEvent started(std::string name) {
  return {"id-" + name, std::move(name), "start"};
}

class EventFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = std::make_shared<config::NetworksConfig>();
    m->IPs["10.1.0.7"] = config::IPConfig{"10.1.0.7", "web-1", "", ""};
    scheduler = std::make_unique<Scheduler>(
        stop, m, [] { return Result<config::ConfigPtr>(Error("unused")); },
        [this](const config::ConfigPtr&) { ++passes; }, Options{.quietSpell = 20ms});
    scheduler->Start();
  }
  void TearDown() override { stop.Cancel(); }

  std::unique_ptr<EventFollower> Follow(Backoff backoff = {20ms, 80ms},
                                        std::function<void()> onReconnected = {}) {
    auto f = std::make_unique<EventFollower>(stop, events, *scheduler, backoff);
    if (onReconnected) f->OnReconnected(std::move(onReconnected));
    f->Start(2s);
    return f;
  }

  LogLines log;
  Context stop = Context::WithCancel(Context::Background());
  FakeEventStream events;
  std::unique_ptr<Scheduler> scheduler;
  std::atomic<int> passes{0};
};

TEST_F(EventFollowerTest, OnlyStartsOfNamedContainersAskForAPass) {
  events.script.push_back(
      {true, {started("web-1"), started("other"), {"x", "web-1", "die"}}, true, ""});
  auto f = Follow();
  f->FirstPassBegun();
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(log.All(),
            (std::vector<std::string>{"EVENTS: subscribed to container start events",
                                      "EVENTS: container web-1 started, pass requested"}));
}

// The stream ends: one line, a reconnection after the backoff, and a full pass for the gap.
TEST_F(EventFollowerTest, ALostStreamReconnectsWithBackoffAndAsksForAFullPass) {
  events.script.push_back({true, {}, false, "failed to follow container events: EOF"});
  events.script.push_back({false, {}, false, "failed to follow container events: refused"});
  events.script.push_back({false, {}, false, "failed to follow container events: refused"});
  auto f = Follow();
  f->FirstPassBegun();
  ASSERT_TRUE(Eventually([&] { return events.Calls() == 4; }));
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  std::lock_guard<std::mutex> lock(events.mu);
  // Waits of 20, 40 and 80 ms between the attempts.
  EXPECT_GE(events.calls[1] - events.calls[0], 20ms);
  EXPECT_GE(events.calls[2] - events.calls[1], 40ms);
  EXPECT_GE(events.calls[3] - events.calls[2], 80ms);
  EXPECT_EQ(log.All(),
            (std::vector<std::string>{
                "EVENTS: subscribed to container start events",
                "EVENTS: WARNING lost the event stream: failed to follow container events: EOF; "
                "reconnecting",
                "EVENTS: subscribed to container start events, running a full pass",
            }));
}

// The Engine is not up yet at start: Start() does not wait for it, the failures have one line,
// and the first subscription that works brings the full pass.
TEST_F(EventFollowerTest, AnEngineThatComesUpLateGetsAFullPass) {
  for (int i = 0; i < 3; ++i) {
    events.script.push_back({false, {}, false, "failed to follow container events: no socket"});
  }
  const auto before = Clock::now();
  auto f = Follow();
  EXPECT_LT(Clock::now() - before, 1s) << "a failed first attempt ends the start-up wait";
  f->FirstPassBegun();
  ASSERT_TRUE(Eventually([&] { return passes == 1; }));
  EXPECT_EQ(log.All(),
            (std::vector<std::string>{
                "EVENTS: WARNING cannot subscribe to container start events: failed to follow "
                "container events: no socket; retrying",
                "EVENTS: subscribed to container start events, running a full pass",
            }));
}

// The reconnection hook: not for the first subscription, once for each one after a gap, and
// before that subscription's full pass is asked for.
TEST_F(EventFollowerTest, EachReconnectionRunsTheHookBeforeItsPass) {
  events.script.push_back({true, {}, false, "failed to follow container events: EOF"});
  events.script.push_back({true, {}, false, "failed to follow container events: EOF"});
  struct Seen {
    std::string lastLine;
    int passes;
  };
  std::mutex mu;
  std::vector<Seen> hooks;
  auto f = Follow({20ms, 80ms}, [&] {
    std::lock_guard<std::mutex> lock(mu);
    hooks.push_back({log.All().back(), passes.load()});
  });
  f->FirstPassBegun();
  // The third subscription stays open: three subscriptions, two of them reconnections.
  ASSERT_TRUE(Eventually([&] { return log.Count("EVENTS: subscribed") == 3; }));
  ASSERT_TRUE(Eventually([&] { return passes >= 1; }));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(hooks.size(), 2u);
  for (const Seen& h : hooks) {
    EXPECT_EQ(h.lastLine, "EVENTS: subscribed to container start events, running a full pass");
  }
  EXPECT_EQ(hooks[0].passes, 0) << "the hook comes before its pass is asked for";
}

TEST_F(EventFollowerTest, TheStopEndsTheBackoffAndTheStream) {
  events.script.push_back({false, {}, false, "failed to follow container events: no socket"});
  auto f = Follow({10s, 30s});
  ASSERT_EQ(events.Calls(), 1u);
  stop.Cancel();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.Calls(), 1u) << "no attempt after the stop";
}

}  // namespace
}  // namespace corvane::scheduler
