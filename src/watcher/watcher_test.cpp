#include "watcher/watcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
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
#include "watcher/test_dir.h"

namespace corvane::watcher {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bound of every wait for a condition; never reached when all is well.
constexpr Clock::duration kWait = seconds(10);

long long ms(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// One tick as the worker served it.
struct Tick {
  Duration sinceStart;   // as the watcher reports it
  Clock::time_point at;  // when the hook saw it
  size_t linesBefore;    // log lines written before this tick's hash
};

// Runs one watcher over `path_` with a callback that counts its calls, and records every log
// line and every tick. The tick hook runs on the worker before each hash; an action queued with
// beforeNextHash() runs there, so what it does lands wholly between two digests.
class WatcherTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = pathOf("networks.json");
    SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      rawLines_.emplace_back(line);
      auto msg = line.substr(line.find(": ", line.find(".cpp:")) + 2);
      lines_.emplace_back(msg.substr(0, msg.size() - 1));
      cv_.notify_all();
    });
  }

  void TearDown() override {
    if (watcher_) watcher_->Stop();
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
    watcher_ = NewFileWatcher(path_, period, onChange, stop_);
    watcher_->SetTickHook([this](Duration since) { ticked(since); });
    watcher_->Start();
    started_ = true;
  }

  // Runs `action` on the worker just before its next hash; returns the index of that tick.
  size_t beforeNextHash(std::function<void()> action) {
    std::unique_lock<std::mutex> lock(mu_);
    beforeHash_ = std::move(action);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [this] { return !beforeHash_; }));
    return actionTick_;
  }

  void waitTicks(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return ticks_.size() >= n; }))
        << "only " << ticks_.size() << " of " << n << " ticks";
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
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kWait, [&] { return calls_ >= n; }));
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

  void ticked(Duration since) {
    std::lock_guard<std::mutex> lock(mu_);
    ticks_.push_back({since, Clock::now(), lines_.size()});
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
  bool WaitArrived() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [this] { return arrived_; });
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

TEST_F(WatcherTest, AfterASlowCallbackOneHashComesAtOnceThenTheOldBeat) {
  constexpr Duration kPeriod = milliseconds(100);
  constexpr Duration kLate = kPeriod * 4 / 10;  // how late a tick may be served and still count
  writeFile(path_, "A");
  Clock::time_point tickerStart, callbackEnd;
  duringCallback_ = [&] {
    Tick first = ticks().at(0);
    tickerStart = first.at - first.sinceStart;
    // The callback ends 4.4 periods after the ticker was made, whenever it began.
    std::this_thread::sleep_until(tickerStart + kPeriod * 44 / 10);
    callbackEnd = Clock::now();
  };
  start(kPeriod);
  size_t i = beforeNextHash([this] { writeFile(path_, "B"); });
  waitTicks(i + 4);
  ASSERT_EQ(calls(), 1);
  std::vector<Tick> t = ticks();
  Duration end = callbackEnd - tickerStart;

  // The tick that found the change came on a beat.
  EXPECT_GE(t[i].sinceStart, static_cast<long>(i + 1) * kPeriod) << ms(t[i].sinceStart);
  EXPECT_LT(t[i].sinceStart, static_cast<long>(i + 1) * kPeriod + kLate) << ms(t[i].sinceStart);
  // One hash straight after the callback, off the beat...
  EXPECT_GE(t[i + 1].sinceStart, end) << ms(t[i + 1].sinceStart) << " end " << ms(end);
  EXPECT_LT(t[i + 1].sinceStart, end + kLate) << ms(t[i + 1].sinceStart) << " end " << ms(end);
  EXPECT_LT(t[i + 1].sinceStart, 5 * kPeriod) << ms(t[i + 1].sinceStart);
  // ...then the beat set when the worker started.
  for (size_t k = 2; k <= 3; ++k) {
    SCOPED_TRACE(k);
    Duration beat = static_cast<long>(3 + k) * kPeriod;
    EXPECT_GE(t[i + k].sinceStart, beat) << ms(t[i + k].sinceStart);
    EXPECT_LT(t[i + k].sinceStart, beat + kLate) << ms(t[i + k].sinceStart);
  }
  EXPECT_EQ(linesBetween(i + 1, i + 3), std::vector<std::string>{});
}

TEST_F(WatcherTest, StopEndsTheWorkerPromptlyWhileNoTickIsDue) {
  writeFile(path_, "A");
  start(seconds(10));
  ASSERT_TRUE(waitForLine(startedLine("10s")));
  watcher_->Stop();
  // Well before the first tick would fall due.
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
  ASSERT_TRUE(gate.WaitArrived());
  watcher_->Stop();  // returns while the callback is held at the gate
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
  ASSERT_TRUE(gate.WaitArrived());
  watcher_.reset();  // returns while the worker is inside the callback
  gate.Open();
  EXPECT_TRUE(waitForLine(stoppedLine()));
  EXPECT_EQ(calls(), 1);
}

TEST_F(WatcherTest, DroppingAWaitingWatcherStopsItsWorker) {
  writeFile(path_, "A");
  start(seconds(10));
  ASSERT_TRUE(waitForLine(startedLine("10s")));
  watcher_.reset();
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
