#include "watcher/watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"
#include "watcher/test_dir.h"

namespace corvane::watcher {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Clock = std::chrono::steady_clock;

// Bound of every wait for a condition; never reached when all is well.
constexpr Clock::duration kWait = seconds(10);

// One tick as the worker served it.
struct Tick {
  Duration sinceStart;  // when it fell due, on the stepping clock
  size_t linesBefore;   // log lines written before this tick's hash
};

// A clock whose time moves only with the worker's waits: each wait for a tick jumps to the
// tick and then asks `onTick`, on the worker, without the worker's lock. The fixture holds the
// worker there until the test lets it go on, so the test decides how many ticks are served.
class SteppingClock : public corvane::Clock {
 public:
  explicit SteppingClock(std::function<void(TimePoint)> onTick) : onTick_(std::move(onTick)) {}
  TimePoint Now() const override { return now_.load(); }
  void Advance(Duration d) { now_.store(now_.load() + d); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint until) const override {
    if (until == TimePoint::max()) {
      cv.wait(lock);
      return;
    }
    lock.unlock();
    if (until > now_.load()) now_.store(until);
    onTick_(until);
    lock.lock();
  }

  const TimePoint start = TimePoint() + std::chrono::hours(1);

 private:
  std::function<void(TimePoint)> onTick_;
  mutable std::atomic<TimePoint> now_{start};
};

// Runs one watcher over `path_` on a stepping clock, with a callback that counts its calls, and
// records every log line and every tick. Ticks are served only as the test allows them
// (waitTicks, beforeNextHash, tickUntil); an action queued with beforeNextHash() runs on the
// worker just before a hash, so what it does lands wholly between two digests.
class WatcherTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = pathOf("networks.json");
    SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      rawLines_.emplace_back(line);
      lines_.push_back(LogMessage(line));
      cv_.notify_all();
    });
  }

  void TearDown() override {
    if (watcher_) watcher_->Stop();
    releaseTicks();
    // The worker must be done with this fixture before it goes.
    if (started_) {
      EXPECT_TRUE(waitForLine(stoppedLine())) << "the worker did not stop";
    }
    SetLogSink(nullptr);
    TempDirTest::TearDown();
  }

  void start(Duration period, bool withCallback = true) {
    std::function<void()> onChange;
    if (withCallback) onChange = [this] { calledBack(); };
    watcher_ = NewFileWatcher(path_, period, onChange, stop_, clock_);
    watcher_->Start();
    started_ = true;
  }

  // Runs `action` on the worker just before its next hash; returns the index of that tick.
  size_t beforeNextHash(std::function<void()> action) {
    std::unique_lock<std::mutex> lock(mu_);
    beforeHash_ = std::move(action);
    budget_ = std::max(budget_, ticks_.size() + 1);
    cv_.notify_all();
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [this] { return !beforeHash_; }));
    return actionTick_;
  }

  // Lets the worker serve ticks until `n` have been served.
  void waitTicks(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    budget_ = std::max(budget_, n);
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return ticks_.size() >= n; }))
        << "only " << ticks_.size() << " of " << n << " ticks";
  }

  // Lets the worker serve one tick after another, each once it is held at the one before,
  // until `pred` holds (at most 100 ticks).
  void tickUntil(const std::function<bool()>& pred) {
    for (auto until = Clock::now() + kWait; !pred() && Clock::now() < until;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (held_ && ticks_.size() < 100) {
          budget_ = std::max(budget_, ticks_.size() + 1);
          cv_.notify_all();
        }
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(pred());
  }

  // The stop has been asked for: a worker held at a tick goes on, and meets the stop.
  void releaseTicks() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void stopWatcher() {
    watcher_->Stop();
    releaseTicks();
  }

  // Waits until `k` whole hashes have begun and ended after this call.
  void waitHashes(size_t k) {
    size_t from;
    {
      std::lock_guard<std::mutex> lock(mu_);
      from = ticks_.size();
    }
    waitTicks(from + k + 1);
  }

  bool waitForLine(const std::string& line, Clock::duration bound = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return countLocked(line) > 0; });
  }

  void waitCalls(int n) {
    tickUntil([&] { return calls() >= n; });
  }

  // The lines that the hashes of ticks i to j-1 wrote; tick j must have been served.
  std::vector<std::string> linesBetween(size_t i, size_t j) {
    std::lock_guard<std::mutex> lock(mu_);
    return {lines_.begin() + ticks_.at(i).linesBefore, lines_.begin() + ticks_.at(j).linesBefore};
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(line);
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t tickCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return ticks_.size();
  }
  std::vector<Tick> ticks() {
    std::lock_guard<std::mutex> lock(mu_);
    return ticks_;
  }

  std::string startedLine(const std::string& every) {
    return "WATCHER: started watching " + path_ + " every " + every;
  }
  std::string stoppedLine() { return "WATCHER: stopped watching " + path_; }
  std::string detectedLine() { return "WATCHER: detected change in " + path_; }
  std::string missingError() {
    return "failed to read file " + path_ + ": No such file or directory";
  }
  std::string failedLine() { return "WATCHER: failed to hash " + path_ + ": " + missingError(); }

  std::string path_;
  SteppingClock clock_{[this](corvane::Clock::TimePoint due) { ticked(due - clock_.start); }};
  const Context stop_ = Context::WithCancel(Context::Background());
  std::unique_ptr<FileWatcher> watcher_;
  bool started_ = false;
  // Runs on the worker inside each callback, after the call is counted.
  std::function<void()> duringCallback_;
  std::vector<std::vector<std::string>> linesAtCall_;

 private:
  int countLocked(const std::string& line) const {
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

  // On the worker, at each tick: waits until the test allows one more, or the stop.
  void ticked(Duration since) {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.wait(lock, [this] { return released_ || ticks_.size() < budget_; });
    held_ = false;
    if (released_) return;
    ticks_.push_back({since, lines_.size()});
    if (beforeHash_) {
      beforeHash_();
      beforeHash_ = nullptr;
      actionTick_ = ticks_.size() - 1;
    }
    cv_.notify_all();
  }

  void calledBack() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
      linesAtCall_.push_back(lines_);
      cv_.notify_all();
    }
    if (duringCallback_) duringCallback_();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> rawLines_;
  std::vector<std::string> lines_;
  std::vector<Tick> ticks_;
  std::function<void()> beforeHash_;
  size_t actionTick_ = 0;
  int calls_ = 0;
  size_t budget_ = 0;      // how many ticks the worker may serve
  bool released_ = false;  // the stop was asked for: no more ticks
  bool held_ = false;      // the worker waits at a tick for the test

 protected:
  std::string rawLine(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return rawLines_.at(i);
  }
};

// A gate that the callback can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kWait, [this] { return open_; });
  }
  bool Arrived() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool arrived_ = false;
};

TEST_F(WatcherTest, MakingAWatcherTouchesNothingAndStartsNothing) {
  // The file is missing, so a digest taken now would log.
  std::unique_ptr<FileWatcher> w = NewFileWatcher(path_, milliseconds(10), [] {});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(lines().empty());
  w.reset();  // dropping a watcher that never started is fine too
  EXPECT_TRUE(lines().empty());
}

TEST_F(WatcherTest, AnUnchangedFileLogsOnlyTheStartLine) {
  writeFile(path_, R"({"networks":{}})");
  start(milliseconds(20));
  waitTicks(6);
  EXPECT_EQ(linesBetween(0, 5), std::vector<std::string>{});
  EXPECT_EQ(lines().at(0), startedLine("20ms"));
  EXPECT_EQ(calls(), 0);
  EXPECT_TRUE(std::regex_match(rawLine(0), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                      R"(watcher\.cpp:\d+: WATCHER: started )"
                                                      R"(watching .* every 20ms\n)")))
      << rawLine(0);
}

TEST_F(WatcherTest, TheStartLineGivesThePeriodAsDurationText) {
  writeFile(path_, "x");
  struct Case {
    Duration period;
    const char* text;
  } cases[] = {
      {milliseconds(20), "20ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<FileWatcher> w = NewFileWatcher(path_, c.period, nullptr);
    w->Start();
    EXPECT_TRUE(waitForLine(startedLine(c.text)));
    w->Stop();
    ++n;
    for (auto until = Clock::now() + kWait; count(stoppedLine()) < n && Clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(count(stoppedLine()), n);
  }
}

TEST_F(WatcherTest, AChangeIsReportedOnceAndLoggedBeforeTheCallback) {
  writeFile(path_, "A");
  start(milliseconds(20));
  ASSERT_TRUE(waitForLine(startedLine("20ms")));
  writeFile(path_, "B");
  waitCalls(1);
  waitHashes(3);
  EXPECT_EQ(count(detectedLine()), 1);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(linesAtCall_.at(0).back(), detectedLine());
}

TEST_F(WatcherTest, AChangeWithoutACallbackIsOnlyLogged) {
  writeFile(path_, "A");
  start(milliseconds(20), /*withCallback=*/false);
  size_t i = beforeNextHash([this] { writeFile(path_, "B"); });
  waitTicks(i + 3);
  EXPECT_EQ(linesBetween(i, i + 2), std::vector<std::string>{detectedLine()});
}

TEST_F(WatcherTest, TheSameBytesAreNoChangeWhateverHappensToTheFile) {
  const std::string content = R"({"networks":{}})";
  writeFile(path_, content);
  start(milliseconds(20));
  ASSERT_TRUE(waitForLine(startedLine("20ms")));

  // Touched: new times, same bytes.
  struct utimbuf later {};
  later.actime = later.modtime = std::time(nullptr) + 3600;
  ASSERT_EQ(utime(path_.c_str(), &later), 0);
  waitHashes(3);

  // Replaced by an identical copy: another inode, same bytes.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  writeFile(path_, content);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  waitHashes(3);

  EXPECT_EQ(lines(), std::vector<std::string>{startedLine("20ms")});
  EXPECT_EQ(calls(), 0);
}

struct EditCase {
  const char* name;
  std::vector<std::string> edits;  // written one after another between two digests
  int wantChanges;
};

class WatcherEditTest : public WatcherTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(WatcherEditTest, EditsBetweenTwoDigestsCountByTheirEndResult) {
  writeFile(path_, "A");
  start(milliseconds(20));
  size_t i = beforeNextHash([this] {
    for (const std::string& e : GetParam().edits) writeFile(path_, e);
  });
  waitTicks(i + 4);
  std::vector<std::string> want(GetParam().wantChanges, detectedLine());
  EXPECT_EQ(linesBetween(i, i + 3), want);
  EXPECT_EQ(calls(), GetParam().wantChanges);
}

INSTANTIATE_TEST_SUITE_P(Edits, WatcherEditTest,
                         ::testing::Values(EditCase{"OneEdit", {"B"}, 1},
                                           EditCase{"TwoEdits", {"B", "C"}, 1},
                                           EditCase{"EditUndone", {"B", "A"}, 0},
                                           EditCase{"EmptiedFile", {""}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherTest, AMissingFileFailsEveryTickAndItsReturnIsJudgedByContent) {
  writeFile(path_, "A");
  start(milliseconds(20));

  size_t gone = beforeNextHash([this] { std::filesystem::remove(path_); });
  waitTicks(gone + 4);
  EXPECT_EQ(linesBetween(gone, gone + 3),
            (std::vector<std::string>{failedLine(), failedLine(), failedLine()}));

  size_t back = beforeNextHash([this] { writeFile(path_, "A"); });
  waitTicks(back + 4);
  EXPECT_EQ(linesBetween(back, back + 3), std::vector<std::string>{});
  EXPECT_EQ(calls(), 0);

  size_t goneAgain = beforeNextHash([this] { std::filesystem::remove(path_); });
  size_t other = beforeNextHash([this] { writeFile(path_, "B"); });
  waitTicks(other + 4);
  EXPECT_EQ(linesBetween(goneAgain, other),
            std::vector<std::string>(other - goneAgain, failedLine()));
  EXPECT_EQ(linesBetween(other, other + 3), std::vector<std::string>{detectedLine()});
  EXPECT_EQ(calls(), 1);
}

class WatcherMissingAtStartTest : public WatcherTest,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(WatcherMissingAtStartTest, TheFirstReadableContentIsAChange) {
  start(milliseconds(20));
  waitTicks(3);
  std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0],
            "WATCHER: initial hash computation failed for " + path_ + ": " + missingError());
  EXPECT_EQ(got[1], startedLine("20ms"));
  EXPECT_EQ(got[2], failedLine());

  writeFile(path_, GetParam());
  waitCalls(1);
  waitHashes(3);
  EXPECT_EQ(count(detectedLine()), 1);
  EXPECT_EQ(calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Contents, WatcherMissingAtStartTest,
                         ::testing::Values(std::string(R"({"networks":{}})"), std::string()),
                         [](const auto& info) {
                           return info.param.empty() ? std::string("EmptyFile")
                                                     : std::string("JsonFile");
                         });

// A callback that outlasts several periods: the ticks that fell due meanwhile count as one,
// served at once, and the beat set when the worker started goes on.
TEST_F(WatcherTest, AfterASlowCallbackOneHashComesAtOnceThenTheOldBeat) {
  constexpr Duration kPeriod = milliseconds(100);
  writeFile(path_, "A");
  std::vector<Duration> callsAt;  // written on the worker, read once it is held at a tick
  duringCallback_ = [&] {
    callsAt.push_back(clock_.Now() - clock_.start);
    if (callsAt.size() == 1) {
      // The callback ends 4.4 periods after the ticker was made, and leaves a new content.
      clock_.Advance(kPeriod * 44 / 10 - (clock_.Now() - clock_.start));
      writeFile(path_, "C");
    }
  };
  start(kPeriod);
  size_t i = beforeNextHash([this] { writeFile(path_, "B"); });
  ASSERT_EQ(i, 0u);
  waitTicks(4);
  std::vector<Tick> t = ticks();
  // The tick that found the change came on the first beat; the hash straight after the
  // callback, off the beat, found the next content; then the beat goes on from 5 periods.
  EXPECT_EQ(t[0].sinceStart, kPeriod);
  ASSERT_EQ(callsAt.size(), 2u);
  EXPECT_EQ(callsAt[0], kPeriod);
  EXPECT_EQ(callsAt[1], kPeriod * 44 / 10);
  EXPECT_EQ(t[1].sinceStart, 5 * kPeriod);
  EXPECT_EQ(t[2].sinceStart, 6 * kPeriod);
  EXPECT_EQ(t[3].sinceStart, 7 * kPeriod);
  EXPECT_EQ(linesBetween(1, 3), std::vector<std::string>{});
  EXPECT_EQ(count(detectedLine()), 2);
}

TEST_F(WatcherTest, StopEndsTheWorkerPromptlyWhileNoTickIsDue) {
  writeFile(path_, "A");
  start(seconds(10));
  ASSERT_TRUE(waitForLine(startedLine("10s")));
  stopWatcher();
  // The worker waits for its first tick: the stop wins over it.
  EXPECT_TRUE(waitForLine(stoppedLine(), seconds(5)));
  EXPECT_EQ(lines(), (std::vector<std::string>{startedLine("10s"), stoppedLine()}));
  EXPECT_EQ(tickCount(), 0u);
}

// The daemon stops every worker through one token: its end stops the watcher as Stop() does.
TEST_F(WatcherTest, TheDaemonsStopTokenEndsTheWorker) {
  writeFile(path_, "A");
  start(seconds(10));
  ASSERT_TRUE(waitForLine(startedLine("10s")));
  stop_.Cancel();
  releaseTicks();
  EXPECT_TRUE(waitForLine(stoppedLine(), seconds(5)));
  EXPECT_EQ(tickCount(), 0u);
}

TEST_F(WatcherTest, StopDuringTheCallbackNeitherWaitsForItNorInterruptsIt) {
  writeFile(path_, "A");
  Gate gate;
  bool returned = false;
  duringCallback_ = [&] {
    gate.Pass();
    returned = true;
  };
  start(milliseconds(20));
  writeFile(path_, "B");
  tickUntil([&] { return gate.Arrived(); });
  stopWatcher();  // returns while the callback is held at the gate
  size_t ticksAtStop = tickCount();
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(count(stoppedLine()), 0) << "the callback was cut short";
  gate.Open();
  ASSERT_TRUE(waitForLine(stoppedLine()));
  EXPECT_TRUE(returned);
  EXPECT_EQ(calls(), 1);
  // Ticks fell due while the callback ran; this worker takes the stop first.
  EXPECT_EQ(tickCount(), ticksAtStop);
}

TEST_F(WatcherTest, DroppingTheWatcherNeverBlocksAndLetsItsWorkerWindDown) {
  writeFile(path_, "A");
  Gate gate;
  duringCallback_ = [&] { gate.Pass(); };
  start(milliseconds(20));
  writeFile(path_, "B");
  tickUntil([&] { return gate.Arrived(); });
  watcher_.reset();  // returns while the worker is inside the callback
  releaseTicks();
  gate.Open();
  EXPECT_TRUE(waitForLine(stoppedLine()));
  EXPECT_EQ(calls(), 1);
}

TEST_F(WatcherTest, DroppingAWaitingWatcherStopsItsWorker) {
  writeFile(path_, "A");
  start(seconds(10));
  ASSERT_TRUE(waitForLine(startedLine("10s")));
  watcher_.reset();
  releaseTicks();
  EXPECT_TRUE(waitForLine(stoppedLine(), seconds(5)));
}

// The process may end while the worker runs, inside the callback or in the middle of a hash,
// and must end cleanly: exit handlers and static destructors run under the worker.
TEST_F(WatcherTest, TheProcessMayEndUnderARunningWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    for (bool inCallback : {true, false}) {
      SCOPED_TRACE(fmt::format("round {}, {}", round, inCallback ? "in the callback" : "hashing"));
      writeFile(path_, "A");
      EXPECT_EXIT(
          {
            // The child runs the test again from the start, so its own directory is never
            // removed by TearDown: remove it on the way out.
            static std::filesystem::path childDir;
            childDir = dir_;
            std::atexit([] {
              std::error_code ec;
              std::filesystem::remove_all(childDir, ec);
            });
            SetLogSink(nullptr);
            std::unique_ptr<FileWatcher> w = NewFileWatcher(
                path_, milliseconds(1), [] { std::this_thread::sleep_for(seconds(10)); });
            w->Start();
            if (inCallback) writeFile(path_, fmt::format("round {}", round));
            std::this_thread::sleep_for(milliseconds(20));
            std::exit(0);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace corvane::watcher
