/*
 * Starts real programs, most of them through sh, and compares the captured text, exit status and
 * failure wording that the runner gives back. Tests on ProcessTest share the shape of one scratch
 * folder and one runner without a time limit; SignalStateTest adds a hostile signal state before
 * the child starts and restores it afterwards. The limit, deadline and stop tests build their own
 * runners, because a time limit is set at construction and KillAll stays in force for good.
 * Several tests change state of the whole process (standard error, environment, working directory,
 * signals), so each puts it back before it ends.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Empty text stands for success, so a failed comparison prints the unexpected failure and an unset
// optional is never dereferenced.
std::string failureText(const ProcessResult& r) { return r.failure ? r.failure->text() : ""; }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/process_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Captures both streams unless told otherwise, so a child's complaint on standard error shows up
  // in a failed output comparison.
  ProcessResult run(const std::vector<std::string>& argv,
                    Capture capture = Capture::kStdoutAndStderr) {
    return runner_.Run(argv, capture);
  }

  // Runs `argv` with the test's own standard error pointed at a file, and returns what
  // reached that file.
  std::string stderrDuring(const std::vector<std::string>& argv, Capture capture,
                           ProcessResult& result) {
    fs::path file = dir_ / "stderr";
    // Keeps the real standard error open under another number, since the dup2 below replaces it
    // for the whole test process until it is put back.
    int saved = ::dup(STDERR_FILENO);
    // Close-on-exec applies to this descriptor only. The copy that dup2 makes as standard error
    // does not carry the flag, so a child can inherit it.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    result = runner_.Run(argv, capture);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Run has waited for the child by now, so what the child wrote is already in the file.
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  SystemProcessRunner runner_;
  fs::path dir_;
};

TEST_F(ProcessTest, SuccessKeepsOutputAndStatusZero) {
  // The shell receives \n as two characters and its printf makes the newline. The last piece has
  // none, which shows that output is neither trimmed nor completed with a line end.
  ProcessResult r = run({"sh", "-c", "printf 'a b\\n'; printf c"});
  EXPECT_TRUE(r.ok()) << failureText(r);
  EXPECT_EQ(r.output, "a b\nc");
  EXPECT_EQ(r.exitStatus, 0);

  ProcessResult t = run({"true"});
  EXPECT_TRUE(t.ok());
  EXPECT_EQ(t.output, "");
  EXPECT_EQ(t.exitStatus, 0);
}

TEST_F(ProcessTest, NonZeroStatusIsReportedWithOutput) {
  ProcessResult f = run({"false"});
  EXPECT_EQ(failureText(f), "exit status 1");
  EXPECT_EQ(f.exitStatus, 1);

  // What the child wrote before it failed must be kept along with the failure.
  ProcessResult s = run({"sh", "-c", "echo partial; exit 3"});
  EXPECT_EQ(failureText(s), "exit status 3");
  EXPECT_EQ(s.exitStatus, 3);
  EXPECT_EQ(s.output, "partial\n");
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreNamedWithTheCause) {
  fs::path plain = dir_ / "not-executable";
  // The stream creates the file without execute permission, so even root cannot run it. The
  // temporary is destroyed at the end of the statement, which closes the file before the run.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    const char* what;
    std::string program;
    std::string want;
  };
  // A bare name fails in the PATH lookup and is quoted after "exec:". A name with a slash is tried
  // as it stands and fails with the system's reason after "fork/exec"; for a directory that reason
  // is permission denied.
  const Case cases[] = {
      {"bare name not on PATH", "corvane-no-such-program",
       "exec: \"corvane-no-such-program\": executable file not found in $PATH"},
      {"missing absolute path", "/usr/sbin/corvane-missing",
       "fork/exec /usr/sbin/corvane-missing: no such file or directory"},
      {"file without execute permission", plain.string(),
       "fork/exec " + plain.string() + ": permission denied"},
      {"a directory", dir_.string(), "fork/exec " + dir_.string() + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult r = run({c.program, "-L"});
    EXPECT_EQ(failureText(r), c.want);
    // No status at all, rather than some number, tells a program that never ran from one that ran
    // and failed.
    EXPECT_FALSE(r.exitStatus.has_value());
    EXPECT_EQ(r.output, "");
  }
  // With no argv[0] there is no program to name, so the text is a fixed one.
  ProcessResult none = run({});
  EXPECT_EQ(failureText(none), "exec: no command");
}

TEST_F(ProcessTest, EndBySignalIsNamedInLowerCase) {
  struct Case {
    const char* signal;
    const char* want;
  };
  // A vector, because two more signals are added below when the system allows it. The default
  // action of those listed here ends a process without a core dump.
  std::vector<Case> cases = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"HUP", "signal: hangup"},
      {"INT", "signal: interrupt"},
      {"USR1", "signal: user defined signal 1"},
      {"PIPE", "signal: broken pipe"},
      {"ALRM", "signal: alarm clock"},
  };
  // With core dumps off the name stands alone; a core_pattern pipe would dump regardless.
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  // If the file cannot be read the string stays empty, which counts as no pipe, and the two
  // signals that dump core are tested as well.
  std::string corePattern;
  std::getline(pattern, corePattern);
  if (!corePattern.starts_with("|")) {
    cases.push_back({"ABRT", "signal: aborted"});
    cases.push_back({"SEGV", "signal: segmentation fault"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // $$ is the shell's own pid, so the direct child is the one that dies by the signal. The
    // ulimit holds for that shell alone and leaves the test process as it was.
    ProcessResult r = run({"sh", "-c", std::string("ulimit -c 0; kill -") + c.signal + " $$"});
    EXPECT_EQ(failureText(r), c.want);
    EXPECT_FALSE(r.exitStatus.has_value());
  }
}

TEST_F(ProcessTest, CombinedCaptureKeepsTheChildsOrder) {
  // The writes alternate between the streams. Reading two separate pipes could not recover this
  // order; it survives only when both streams lead to the same place.
  ProcessResult r = run({"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo 5"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "1\n2\n3\n4\n5\n");
}

TEST_F(ProcessTest, StdoutCaptureLeavesStandardErrorToTheDaemonOrDropsIt) {
  std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2"};
  ProcessResult r;
  // The text in the file shows that the child wrote to the standard error of this process, and the
  // next check shows that it stayed out of the capture.
  EXPECT_EQ(stderrDuring(argv, Capture::kStdout, r), "err\n");
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(stderrDuring(argv, Capture::kStdoutDropStderr, r), "");
  EXPECT_EQ(r.output, "out\n");
  EXPECT_TRUE(r.ok());
}

TEST_F(ProcessTest, StandardInputIsEmpty) {
  // wc counts to the end of its input, so it would hang on an input that stays open. readlink
  // inherits descriptor 0 from the shell and names what it points at.
  ProcessResult r = run({"sh", "-c", "wc -c; readlink /proc/self/fd/0"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "0\n/dev/null\n");
}

TEST_F(ProcessTest, InputIsTheChildsStandardInput) {
  SystemProcessRunner runner;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    std::string output;
    std::optional<int> status;
  };
  std::string big(3000000, 'x');  // far more than a pipe or socket buffer holds, both ways
  // With cat, input and output must move at the same time: a parent that wrote all 3000000 bytes
  // first would block on a full input while cat blocks on a full output. The last child exits with
  // the input unread, and its status 3 must come back instead of a write error.
  const Case cases[] = {
      {"read line by line",
       {"sh", "-c", "while read l; do echo \"<$l>\"; done"},
       "a b\nc\n",
       "<a b>\n<c>\n",
       0},
      {"empty input is an immediate end", {"wc", "-c"}, "", "0\n", 0},
      {"written and read back at once", {"cat"}, big, big, 0},
      {"a child that never reads: no SIGPIPE, its own status", {"sh", "-c", "exit 3"}, big, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult r = runner.RunWithInput(c.argv, Capture::kStdoutAndStderr, c.input);
    EXPECT_EQ(r.exitStatus, c.status) << failureText(r);
    EXPECT_EQ(r.output.size(), c.output.size());
    // A plain comparison in EXPECT_TRUE keeps a mismatch from printing megabytes; the size check
    // above gives the readable hint.
    EXPECT_TRUE(r.output == c.output);
  }
  ProcessResult missing =
      runner.RunWithInput({"/nonexistent/program"}, Capture::kStdoutAndStderr, "x");
  EXPECT_EQ(failureText(missing), "fork/exec /nonexistent/program: no such file or directory");
}

TEST_F(ProcessTest, OutputLargerThanThePipeIsReadWhole) {
  // head can finish only if its output is read while it runs; waiting for its exit first would
  // deadlock on a full pipe. The bytes are all zero, so the size also shows that the text is not
  // cut at the first NUL.
  ProcessResult r = run({"head", "-c", "1000000", "/dev/zero"}, Capture::kStdout);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output.size(), 1000000u);
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectoryAreInherited) {
  ::setenv("CORVANE_PROCESS_TEST", "inherited value", 1);
  // The working directory belongs to the whole process. It is put back before the checks and
  // before TearDown removes the folder.
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  ProcessResult r = run({"sh", "-c", "echo \"$CORVANE_PROCESS_TEST\"; pwd -P"});
  fs::current_path(before);
  ::unsetenv("CORVANE_PROCESS_TEST");
  EXPECT_TRUE(r.ok());
  // pwd -P prints the path with links resolved, so the expected side is made canonical too, in
  // case /tmp is a link.
  EXPECT_EQ(r.output, "inherited value\n" + fs::canonical(dir_).string() + "\n");
}

// The daemon blocks SIGINT and SIGTERM for its signal wait; a child must not inherit that,
// nor a disposition set to ignore.
class SignalStateTest : public ProcessTest {
 protected:
  // Covers the ways a signal can be held back: SIGTERM is both blocked and ignored, SIGINT and
  // SIGUSR2 are only blocked, SIGHUP is only ignored. The mask is that of the calling thread, the
  // one that later calls Run.
  void SetUp() override {
    ProcessTest::SetUp();
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &savedMask_), 0);
    struct sigaction ignore = {};
    // An ignored signal stays ignored across exec, while a handler would be reset to the default,
    // so only SIG_IGN puts the runner to the test.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &savedTerm_), 0);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &savedHup_), 0);
  }
  // Puts dispositions and mask back, since later tests run in this same process.
  void TearDown() override {
    ::sigaction(SIGHUP, &savedHup_, nullptr);
    ::sigaction(SIGTERM, &savedTerm_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    ProcessTest::TearDown();
  }
  sigset_t savedMask_;
  struct sigaction savedTerm_ = {}, savedHup_ = {};
};

// The hexadecimal signal set that /proc/PID/status shows on the line starting with `key`.
uint64_t signalSet(const std::string& status, const std::string& key) {
  // After the key come a colon, a tab and 16 hexadecimal digits. Signal n is bit n-1, so SIGTERM
  // (15) alone would read 0000000000004000.
  size_t at = status.find(key + ":\t");
  // All bits set for a missing line makes a check against 0 fail instead of passing unnoticed.
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST_F(SignalStateTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  // cat is started without a shell, so /proc/self shows the signal state exactly as the runner
  // handed it over.
  ProcessResult r = run({"cat", "/proc/self/status"});
  ASSERT_TRUE(r.ok()) << failureText(r);
  EXPECT_EQ(signalSet(r.output, "SigBlk"), 0u);
  // glibc's posix_spawn sets its two internal signals (32 and 33, which no program can name
  // through sigaddset) to ignored in every child; every other signal is at its default.
  uint64_t glibcInternal = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  EXPECT_EQ(signalSet(r.output, "SigIgn") & ~glibcInternal, 0u);

  // Were SIGTERM still blocked or ignored, the shell would live on and print "survived".
  ProcessResult term = run({"sh", "-c", "kill -TERM $$; echo survived"});
  EXPECT_EQ(failureText(term), "signal: terminated");
  EXPECT_EQ(term.output, "");
}

TEST_F(ProcessTest, ThreadsMayRunConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  std::vector<std::string> outputs(kThreads);
  // One counter for each thread, so no lock is needed; the checks are made on the main thread
  // after the joins.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the vectors outlive the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // After -c and the script, the next argument becomes $0, so an id such as 3-17 needs no
        // quoting. Output that strayed between concurrent runs would carry a foreign id or miss a
        // line.
        ProcessResult r = runner_.Run({"sh", "-c", "echo \"$0\"; echo \"$0\" >&2", id},
                                      Capture::kStdoutAndStderr);
        if (!r.ok() || r.output != id + "\n" + id + "\n") ++bad[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Waits (without a time limit of its own) until `path` exists: the child has started.
void awaitFile(const std::string& path) {
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(ProcessLimitTest, AChildWithinItsLimitEndsAsEver) {
  // The limit is far beyond the child's run time, so it must leave status and output untouched.
  SystemProcessRunner runner(std::chrono::seconds(60));
  ProcessResult r = runner.Run({"sh", "-c", "echo out; exit 3"}, Capture::kStdoutAndStderr);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(failureText(r), "exit status 3");
}

// The xtables lock held by another process keeps iptables waiting; the limit ends it, and what
// it started, whether it writes, has closed its output, or reads its input.
TEST(ProcessLimitTest, AChildBeyondItsLimitIsKilledWithWhatItStarted) {
  // Killing the direct child is not always enough: in the third case sleep holds the output open
  // after its shell is gone. In the second the output ends at once, so the limit must also cover
  // the wait for the exit.
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::optional<std::string> input;
  } cases[] = {
      {"it waits", {"sleep", "600"}, std::nullopt},
      {"it has closed its output", {"sh", "-c", "exec >&- 2>&-; sleep 600"}, std::nullopt},
      {"its own child holds the output", {"sh", "-c", "sleep 600; echo never"}, std::nullopt},
      {"it is fed input", {"sh", "-c", "sleep 600"}, std::string("*filter\nCOMMIT\n")},
  };
  SystemProcessRunner runner(std::chrono::milliseconds(200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No input means /dev/null through Run, which differs from an empty input given to
    // RunWithInput.
    ProcessResult r = c.input ? runner.RunWithInput(c.argv, Capture::kStdoutAndStderr, *c.input)
                              : runner.Run(c.argv, Capture::kStdoutAndStderr);
    EXPECT_EQ(failureText(r), "signal: killed at the time limit of 200ms");
    EXPECT_EQ(r.exitStatus, std::nullopt);
  }
}

// A pass's deadline earlier than the limit cuts the child at the deadline, and says so; one
// later than the limit leaves the limit in force; none leaves the child alone.
TEST(ProcessLimitTest, ThePassDeadlineCutsAChildBeforeItsLimit) {
  SystemProcessRunner runner(std::chrono::milliseconds(300));
  const auto began = std::chrono::steady_clock::now();
  // 100 ms lies before the 300 ms limit, so the deadline must win, and the elapsed time checked
  // below must stay under 300 ms.
  runner.SetPassDeadline(began + std::chrono::milliseconds(100));
  ProcessResult cut = runner.Run({"sleep", "600"}, Capture::kStdout);
  EXPECT_EQ(failureText(cut), "signal: killed at the pass's deadline");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  // Now the limit comes first, 300 ms against 60 s, and the failure must name the limit.
  runner.SetPassDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(failureText(runner.Run({"sleep", "600"}, Capture::kStdout)),
            "signal: killed at the time limit of 300ms");
  // With the deadline taken away, a child of about 100 ms fits within the limit and ends by
  // itself.
  runner.SetPassDeadline(std::nullopt);
  ProcessResult free = runner.Run({"sh", "-c", "sleep 0.1; echo done"}, Capture::kStdout);
  EXPECT_TRUE(free.ok()) << failureText(free);
  EXPECT_EQ(free.output, "done\n");
}

TEST(ProcessLimitTest, KillAllEndsTheRunningChildAndEveryLaterOne) {
  char tmpl[] = "/tmp/process_limit_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string started = std::string(tmpl) + "/started";
  SystemProcessRunner runner;  // no time limit: only the stop ends it
  // Written by the thread and read only after the join, so it needs no lock.
  ProcessResult during;
  std::thread pass([&] {
    during = runner.Run({"sh", "-c", "touch " + started + "; sleep 600"}, Capture::kStdout);
  });
  // Without this wait KillAll could come before the child starts, and the case of a child already
  // running would go untested.
  awaitFile(started);
  runner.KillAll();
  pass.join();
  EXPECT_EQ(failureText(during), "signal: killed at the daemon's stop");
  // The stop stays in force: this child is killed without a second KillAll, where it would
  // otherwise sleep for ten minutes.
  ProcessResult later = runner.Run({"sleep", "600"}, Capture::kStdout);
  EXPECT_EQ(failureText(later), "signal: killed at the daemon's stop");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace corvane
