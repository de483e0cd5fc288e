// WaitForContainerRunning: one inspection at once, then more on a 500 ms grid while the
// container is on its way to run.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An inspection's answer for a container in `status` that does not run.
Reply stateReply(const std::string& status) {
  return Reply::JSON(200, R"({"Name":"/app","State":{"Status":")" + status +
                              R"(","Running":false,"Pid":0},"NetworkSettings":{"Networks":{)"
                              R"("net-a":{"IPAMConfig":{"IPv4Address":"10.1.0.7"}}}}})");
}

class WaitTest : public UnixDaemonTest {
 protected:
  // Answers "running" from the `runningFrom`th inspection on (0: never), `before` until then.
  void ServeInspections(int runningFrom,
                        Reply before = Reply::JSON(500, R"({"message":"engine busy"})")) {
    // The handler outlives this call, so it copies `runningFrom` and `before`; through `this` it
    // reaches the counter and the daemon.
    daemon->SetHandler([this, runningFrom, before](const RecordedRequest& r) {
      if (!r.path.ends_with("/json")) return daemon->DefaultReply(r);
      // Counted before the comparison, so the first inspection is number 1: with `runningFrom` 3,
      // inspections 1 and 2 get `before` and the third gets "running". Requests for other paths
      // have returned above and don't count.
      const int n = ++inspections;
      if (runningFrom > 0 && n >= runningFrom) {
        return Reply::JSON(200, R"({"Name":"/app","State":{"Running":true,"Pid":9},)"
                                R"("NetworkSettings":{"Networks":{)"
                                R"("bridge":{"IPAddress":"172.17.0.4"},)"
                                R"("net-a":{"IPAMConfig":{"IPv4Address":"10.1.0.7"},)"
                                R"("IPAddress":"10.1.0.7"}}}})");
      }
      return before;
    });
  }
  // ServeInspections leaves this as it is, so a test that loops over rows must zero it for each
  // row. Otherwise a second row with `runningFrom` 3 would start at 4 and see a running container
  // at once.
  std::atomic<int> inspections{0};
};

TEST_F(WaitTest, RunningContainerCostsOneInspectionAndNoWait) {
  ServeInspections(1);
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  const auto start = Clock::now();
  ContainerWait w = c->WaitForContainerRunning(bg, "app", std::chrono::seconds(10));
  ASSERT_TRUE(w.running.ok());
  // 400 ms is less than one 500 ms grid step, so a wait that paused before its first inspection
  // would fail here.
  EXPECT_LT(Clock::now() - start, milliseconds(400)) << "the first inspection comes at once";
  EXPECT_EQ(inspections.load(), 1);
  EXPECT_EQ(daemon->Requests().back().target, "/v1.51/containers/app/json");
  ASSERT_TRUE(w.lastSeen.has_value());
  EXPECT_TRUE(w.lastSeen->running);
  // The fixed address where there is one, the current one otherwise.
  EXPECT_EQ(w.lastSeen->networks,
            (std::map<std::string, std::string>{{"bridge", "172.17.0.4"}, {"net-a", "10.1.0.7"}}));
}

// Each row's answer must keep the wait going, an HTTP 500 and a missing "Status" included: neither
// tells that the container will not start.
TEST_F(WaitTest, ContainerThatStartsLaterIsInspectedOnTheGrid) {
  struct Row {
    const char* what;
    Reply before;
  } rows[] = {
      {"created, then started", stateReply("created")},
      {"restarting by its policy", stateReply("restarting")},
      {"an Engine that fails to answer", Reply::JSON(500, R"({"message":"engine busy"})")},
      {"an Engine that does not say the state",
       Reply::JSON(200, R"({"Name":"/app","State":{"Running":false}})")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    inspections = 0;
    ServeInspections(3, r.before);
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    const auto start = Clock::now();
    ASSERT_TRUE(c->WaitForContainerRunning(bg, "app", std::chrono::seconds(10)).running.ok());
    EXPECT_EQ(inspections.load(), 3);
    // At once, then at 500 ms and 1 s.
    EXPECT_GE(Clock::now() - start, milliseconds(1000));
  }
}

// A container that is on its way to run, but not within the time: the timeout, after
// inspections on the grid.
TEST_F(WaitTest, ContainerThatStaysCreatedTimesOut) {
  // With 0 the handler never reaches its "running" answer, so every inspection sees "created".
  ServeInspections(0, stateReply("created"));
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  const auto start = Clock::now();
  // 1200 ms lies between two grid points: inspections fit at 0, 500 and 1000 ms, and the next
  // would fall at 1500 ms, after the deadline.
  ContainerWait w = c->WaitForContainerRunning(bg, "app", milliseconds(1200));
  ASSERT_FALSE(w.running.ok());
  EXPECT_EQ(w.running.error().text(), "timeout waiting for container app to be running");
  ASSERT_TRUE(w.lastSeen.has_value());
  EXPECT_FALSE(w.lastSeen->running);
  // The wait must last its whole time, not end at the 1 s inspection because no other fits.
  EXPECT_GE(Clock::now() - start, milliseconds(1200));
  // At 0, 500 ms and 1 s.
  EXPECT_GE(inspections.load(), 2);
  // A slow run may lose a grid point, hence a range; a fourth inspection would mean one past the
  // deadline or off the grid.
  EXPECT_LE(inspections.load(), 3);
}

// Nothing will start these: the wait ends after its first inspection, with the same error as
// a timeout, and shows what that inspection saw.
TEST_F(WaitTest, ContainerThatIsNotComingEndsTheWaitAtOnce) {
  struct Row {
    const char* what;
    Reply answer;
    // Whether the answer describes a container at all: a 404 does not, so lastSeen stays empty.
    bool seen;
  } rows[] = {
      {"no such container", Reply::JSON(404, R"({"message":"No such container: app"})"), false},
      {"exited", stateReply("exited"), true},
      {"dead", stateReply("dead"), true},
      {"being removed", stateReply("removing"), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    inspections = 0;
    ServeInspections(0, r.answer);
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    ContainerWait w = c->WaitForContainerRunning(bg, "app", std::chrono::seconds(10));
    ASSERT_FALSE(w.running.ok());
    EXPECT_EQ(w.running.error().text(), "timeout waiting for container app to be running");
    // With 10 seconds allowed, a wait that went on would inspect again after 500 ms; a count of
    // one shows that it stopped on the answer itself.
    EXPECT_EQ(inspections.load(), 1);
    // Fatal on a mismatch, because the checks below dereference lastSeen.
    ASSERT_EQ(w.lastSeen.has_value(), r.seen);
    if (r.seen) {
      EXPECT_FALSE(w.lastSeen->running);
      EXPECT_EQ(w.lastSeen->networks, (std::map<std::string, std::string>{{"net-a", "10.1.0.7"}}));
    }
  }
}

TEST_F(WaitTest, NoTimeOrEndedContextFailsAtOnce) {
  // The daemon would report "running" to the very first inspection, so a failure can come only
  // from the time or the context.
  ServeInspections(1);
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  // The deadline is an hour off, so it is the Cancel below that ends this context.
  const Context ended = Context::WithTimeout(bg, std::chrono::hours(1));
  ended.Cancel();
  struct Row {
    const char* what;
    Context ctx;
    Duration timeout;
  } rows[] = {
      {"zero", bg, Duration(0)},
      {"negative", bg, -milliseconds(5)},
      {"ended context", ended, std::chrono::seconds(10)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto start = Clock::now();
    Status st = c->WaitForContainerRunning(r.ctx, "app", r.timeout).running;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "timeout waiting for container app to be running");
    EXPECT_LT(Clock::now() - start, milliseconds(400));
  }
  // Checked once after all rows: none of them may have sent even one request.
  EXPECT_TRUE(daemon->Requests().empty());
}

TEST_F(WaitTest, CancelledWhileWaiting) {
  ServeInspections(0);
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  const Context ctx = Context::WithTimeout(bg, std::chrono::hours(1));
  // Cancels only after the daemon has seen a request, so the wait is already under way, unlike the
  // context that had ended beforehand in the test above.
  std::thread canceller([&] {
    daemon->WaitForRequests(1, std::chrono::seconds(5));
    ctx.Cancel();
  });
  Status st = c->WaitForContainerRunning(ctx, "app", std::chrono::seconds(30)).running;
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "timeout waiting for container app to be running");
}

TEST_F(WaitTest, TheDeadlineBoundsAHungInspection) {
  // No inspection gets its answer, so the timeout has to cut short a request in progress, not just
  // the pause between two.
  daemon->SetHandler([](const RecordedRequest&) { return Reply::Hang(Reply{}); });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  Status st = c->WaitForContainerRunning(bg, "app", milliseconds(800)).running;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "timeout waiting for container app to be running");
  // The 500 ms grid point passes while the first inspection hangs, yet no second one is sent
  // beside it.
  EXPECT_EQ(daemon->Requests().size(), 1u);
  daemon->ReleaseHung();
}

}  // namespace
}  // namespace corvane::docker::testing
