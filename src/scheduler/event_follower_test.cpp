#include "scheduler/event_follower.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "common/fake_clock_test.h"
#include "scheduler/test_log_test.h"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeClock;
using testing::LogLines;
using Strings = std::vector<std::string>;

// In a session's events: not delivered, but a pass begins there.
const docker::Event kPassBegins{"pass-begins", "", "", "", ""};

// One subscription as the fake Engine plays it.
struct Session {
  bool accepted = true;
  std::vector<docker::Event> events;
  Duration upFor = Duration::zero();  // how long the stream stays up, on the fake clock
  std::string error = "failed to follow container events: the Docker daemon ended the stream";
};

// What the follower asked of the scheduler, with the time on the fake clock.
class FakeRequests : public PassRequests {
 public:
  FakeRequests(const FakeClock& clock, std::set<std::string> named, int passesBegun)
      : clock_(clock), named_(std::move(named)), passesBegun_(passesBegun) {}

  void ContainerStarted(const std::string& name) override { record("start " + name); }
  void NetworkChanged() override { record("network"); }
  void AttachmentChanged() override { record("attached"); }
  void Reconnected() override { record("reconnected"); }
  bool Names(const std::string& name, const std::string& id) const override {
    return named_.count(name) || named_.count(id);
  }
  bool NamesNetwork(const std::string& name) const override { return name == "app-net"; }
  int PassesBegun() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return passesBegun_;
  }
  void PassBegins() {
    std::lock_guard<std::mutex> lock(mu_);
    ++passesBegun_;
  }
  Strings Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  // The requests of one kind, as the milliseconds of the fake clock since `start`.
  std::vector<long> Times(const std::string& what, Clock::TimePoint start) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<long> out;
    for (size_t i = 0; i < asked_.size(); ++i) {
      if (asked_[i] == what) {
        out.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(at_[i] - start).count());
      }
    }
    return out;
  }

 private:
  void record(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(std::move(what));
    at_.push_back(clock_.Now());
  }

  const FakeClock& clock_;
  const std::set<std::string> named_;
  mutable std::mutex mu_;
  int passesBegun_;
  Strings asked_;
  std::vector<Clock::TimePoint> at_;
};

// Plays its sessions one per subscription; when they are played out, it ends the stop token,
// so the follower ends and Played() returns.
class FakeEventStream : public docker::EventStream {
 public:
  FakeEventStream(FakeClock& clock, FakeRequests& requests, Context stop)
      : clock_(clock), requests_(requests), stop_(std::move(stop)) {}

  Status FollowEvents(const Context& ctx, const std::function<void()>& onOpen,
                      const std::function<void(const docker::Event&)>& onEvent) override {
    Session s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(clock_.Now());
      if (script.empty()) {
        stop_.Cancel();
        // The last touch of this fake by the follower: the test may destroy it right after.
        played_ = true;
        cv_.notify_all();
        return Error("failed to follow container events: context canceled");
      }
      s = script.front();
      script.pop_front();
    }
    if (!s.accepted) return Error(s.error);
    onOpen();
    for (const docker::Event& ev : s.events) {
      ev.type == kPassBegins.type ? requests_.PassBegins() : onEvent(ev);
    }
    clock_.Advance(s.upFor);
    if (ctx.Done()) return Error("failed to follow container events: context canceled");
    return Error(s.error);
  }

  bool Played() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return played_; });
  }
  // The times of the subscriptions, as milliseconds since `start`.
  std::vector<long> Calls(Clock::TimePoint start) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<long> out;
    for (auto t : calls_) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    }
    return out;
  }

  std::deque<Session> script;  // set before the follower starts

 private:
  FakeClock& clock_;
  FakeRequests& requests_;
  Context stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool played_ = false;
  std::vector<Clock::TimePoint> calls_;
};

docker::Event started(std::string name) {
  return {"container", "id-" + name, std::move(name), "start", ""};
}
docker::Event network(std::string action, std::string name, std::string container = "") {
  return {"network", "net-" + name, std::move(name), std::move(action), std::move(container)};
}

// A follower over the fake stream, started in the start-up's own order by a scheduler whose
// passes do nothing; `passesBegun` is what the fake requests report at first.
class Following {
 public:
  Following(std::deque<Session> script, int passesBegun = 1, FollowerOptions options = {})
      : requests(clock, {"web-1"}, passesBegun), events(clock, requests, stop) {
    events.script = std::move(script);
    options.clock = &clock;
    follower = std::make_unique<EventFollower>(stop, events, requests, std::move(options));
    starter = std::make_unique<Scheduler>(
        stop, std::make_shared<config::NetworksConfig>(),
        [] { return Result<config::ConfigPtr>(Error("unused")); },
        [this](const config::ConfigPtr&, const std::set<std::string>&) {
          callsAtFirstPass = events.Calls(start).size();
        });
    starter->Start(follower.get());
    EXPECT_TRUE(events.Played()) << "the sessions were not played out";
  }

  FakeClock clock;
  const Clock::TimePoint start = clock.Now();
  Context stop = Context::WithCancel(Context::Background());
  FakeRequests requests;
  FakeEventStream events;
  std::unique_ptr<EventFollower> follower;
  std::unique_ptr<Scheduler> starter;
  size_t callsAtFirstPass = 0;
};

// Starts of named containers, every network made or removed, and detachments from the file's
// networks ask for a pass; nothing else does (connections included: the passes make them).
TEST(EventFollowerTest, NamedStartsAndNetworkChangesAskForAPass) {
  LogLines log;
  Following run({{true,
                  {started("web-1"),
                   started("other"),
                   {"container", "x", "web-1", "die", ""},
                   {"container", "x", "web-1", "create", ""},
                   network("create", "app-net"),
                   network("connect", "app-net", "0123456789abcdef"),
                   network("disconnect", "app-net", "0123456789abcdef"),
                   network("destroy", "app-net"),
                   network("prune", "app-net"),
                   network("create", ""),
                   network("connect", "elsewhere", "0123456789abcdef"),
                   network("disconnect", "elsewhere", "0123456789abcdef"),
                   network("destroy", "elsewhere")}}},
                0);
  EXPECT_EQ(run.requests.Asked(),
            (Strings{"start web-1", "network", "attached", "network", "network", "network"}));
  EXPECT_EQ(log.All(),
            (Strings{
                "EVENTS: subscribed to container start events",
                "EVENTS: container web-1 started, pass requested",
                "EVENTS: network app-net created, pass requested",
                "EVENTS: container 0123456789ab disconnected from network app-net, pass requested",
                "EVENTS: network app-net destroyed, pass requested",
                "EVENTS: network net- created, pass requested",
                "EVENTS: network elsewhere destroyed, pass requested",
                "EVENTS: WARNING lost the event stream: failed to follow container events: the "
                "Docker daemon ended the stream; reconnecting",
            }));
  EXPECT_GE(run.callsAtFirstPass, 1u) << "the first subscription comes before the first pass";
}

// The backoff doubles from its first wait to its longest, and only a subscription that stayed
// up for the stable time starts it again; every accepted subscription after the first pass asks
// for one full pass, so a stream that keeps breaking asks at most once per backoff step.
TEST(EventFollowerTest, BackoffStepsAndTheirReset) {
  const Session refused{false, {}, 0s, "failed to follow container events: refused"};
  const Session brokenAtOnce{true, {}, 0s, "failed to follow container events: EOF"};
  auto up = [](Duration d) {
    return Session{true, {}, d, "failed to follow container events: EOF"};
  };
  struct Row {
    const char* what;
    std::deque<Session> script;
    std::vector<long> calls;       // ms of each subscription
    std::vector<long> reconnects;  // ms of each full pass asked for
  } rows[] = {
      {"a stream that breaks at once is retried with a growing wait",
       {brokenAtOnce, brokenAtOnce, brokenAtOnce, brokenAtOnce, brokenAtOnce},
       {0, 500, 1500, 3500, 7500, 15500},
       {0, 500, 1500, 3500, 7500}},
      {"refusals double the wait up to the longest",
       {refused, refused, refused, refused, refused, refused, refused, refused},
       {0, 500, 1500, 3500, 7500, 15500, 31500, 61500, 91500},
       {}},
      {"a subscription up for 10 s starts the backoff again",
       {refused, refused, up(10s), refused},
       {0, 500, 1500, 12000, 13000},
       {1500}},
      {"a subscription up for less keeps the backoff",
       {refused, up(9s), refused},
       {0, 500, 10500, 12500},
       {500}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LogLines log;
    Following run(r.script);
    EXPECT_EQ(run.events.Calls(run.start), r.calls);
    EXPECT_EQ(run.requests.Times("reconnected", run.start), r.reconnects);
  }
}

TEST(EventFollowerTest, EachOutageHasOneLine) {
  LogLines log;
  Following run({{false, {}, 0s, "failed to follow container events: no socket"},
                 {false, {}, 0s, "failed to follow container events: no socket"},
                 {true, {}, 20s, "failed to follow container events: EOF"},
                 {false, {}, 0s, "failed to follow container events: refused"}},
                0);
  EXPECT_EQ(log.All(), (Strings{
                           "EVENTS: WARNING cannot subscribe to container start events: failed "
                           "to follow container events: no socket; retrying",
                           "EVENTS: subscribed to container start events",
                           "EVENTS: WARNING lost the event stream: failed to follow container "
                           "events: EOF; reconnecting",
                       }));
}

// A flood of events of one container logs one line per pass, and the rest as a count.
TEST(EventFollowerTest, AnEventsLineComesOncePerPassAndTheRestAsACount) {
  std::vector<docker::Event> flood(1000, started("web-1"));
  flood.push_back(kPassBegins);
  for (int i = 0; i < 3; ++i) flood.push_back(started("web-1"));
  flood.push_back(network("create", "n1"));
  flood.push_back(network("create", "n1"));
  flood.push_back(network("create", "n2"));
  LogLines log;
  Following run({{true, flood, 0s, "failed to follow container events: EOF"}}, 0);
  EXPECT_EQ(run.requests.Asked().size(), 1006u) << "every event still asks";
  EXPECT_EQ(log.All(), (Strings{
                           "EVENTS: subscribed to container start events",
                           "EVENTS: container web-1 started, pass requested",
                           "EVENTS: 999 more events of the same kind were not logged",
                           "EVENTS: container web-1 started, pass requested",
                           "EVENTS: network n1 created, pass requested",
                           "EVENTS: network n2 created, pass requested",
                           "EVENTS: 3 more events of the same kind were not logged",
                           "EVENTS: WARNING lost the event stream: failed to follow container "
                           "events: EOF; reconnecting",
                       }));
}

TEST(EventFollowerTest, TheSubscribedHookRunsOnEveryAcceptedSubscriptionBeforeItsLines) {
  LogLines log;
  std::vector<size_t> linesAtHook;  // written on the follower's thread, which has ended
  FollowerOptions options;
  options.onSubscribed = [&] { linesAtHook.push_back(log.All().size()); };
  Following run({{true, {started("web-1")}, 0s, "failed to follow container events: EOF"},
                 {false, {}, 0s, "failed to follow container events: refused"},
                 {true, {}, 0s, "failed to follow container events: EOF"}},
                0, options);
  EXPECT_EQ(linesAtHook, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(log.Count("EVENTS: subscribed to container start events"), 2);
}

}  // namespace
}  // namespace corvane::scheduler
