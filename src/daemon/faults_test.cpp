// Faults from outside, with the real program: the file turned into something that cannot be
// read or parsed, a very large file, many reloads, and an Engine that answers slowly while a
// stop signal arrives. Each must give its clear error, keep the last good rules in force and
// let the daemon run on (or stop) as it should.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/daemon_process_test.h"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;
using docker::testing::RecordedRequest;
using docker::testing::Reply;
using docker::testing::WriteFile;
using testing::DaemonProcess;
using testing::exitedWith;
using testing::kDone;
using testing::Lines;

// Files that need no Engine: the policies name addresses only.
const char* kPolicyA = R"({"policies": [{"service_name": "a", "from": "10.1.0.2", "to": "10.1.0.9",
                           "port": 80}]})";
// Service name and port both differ from kPolicyA, so a rule with `--dport 81` and comment `b` can
// only come from this second file.
const char* kPolicyB = R"({"policies": [{"service_name": "b", "from": "10.1.0.2", "to": "10.1.0.9",
                           "port": 81}]})";

// The tests measure a fault by the number of kDone lines: 1 after startWatching, still 1 after a
// fault, 2 once a good file has been applied. A test that causes further passes has to keep its
// own count.
class FaultTest : public testing::DaemonTest {
 protected:
  // The number of log lines that start with `prefix`.
  static int countPrefix(const DaemonProcess& d, const std::string& prefix) {
    int n = 0;
    // `starts_with` gives a bool that adds 0 or 1. Matching by prefix leaves the tail of a line
    // open, where the text of the parser or the system stands.
    for (const auto& m : d.Messages()) n += m.starts_with(prefix);
    return n;
  }
  // `times` is a total over the whole log, not a number of new lines, so a caller that waits for
  // the same prefix again must pass a growing count. Gives false after 20 s, and the caller has to
  // assert on it.
  static bool waitForPrefix(const DaemonProcess& d, const std::string& prefix, int times = 1) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (countPrefix(d, prefix) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A daemon watching kPolicyA every 50 ms, after its first pass.
  void startWatching(std::unique_ptr<DaemonProcess>& d, std::optional<uid_t> user = {}) {
    // The daemon is handed back through `d` because ASSERT macros need a function that returns
    // void. Such a failure leaves only this helper, not the calling test.
    WriteFile(config_, kPolicyA);
    // 0.1 s makes the watcher poll every 100 ms, as the awaited line says. That line comes after
    // the first pass, so the caller may take calls() as its baseline at once.
    d = std::make_unique<DaemonProcess>(dir_, env({{"WATCH_PERIOD_SECONDS", "0.1"}}), user);
    ASSERT_TRUE(d->WaitFor("WATCHER: started watching " + config_ + " every 100ms")) << d->Stderr();
  }

  // After a fault: a few polls pass without a change, a pass or a packet filter command, and
  // the daemon runs on.
  void expectNothingDone(const DaemonProcess& d, const std::string& callsBefore) {
    // Something that must not happen cannot be waited for, so this lets about three periods of 100
    // ms go by before it looks.
    std::this_thread::sleep_for(300ms);  // six polls
    // Expects the first pass to be the only one so far, so this helper cannot be used after a
    // second pass.
    EXPECT_EQ(d.Count(kDone), 1) << d.Stderr();
    EXPECT_EQ(calls(), callsBefore);
    // Signal 0 delivers nothing; kill only reports whether the process could be signalled.
    EXPECT_EQ(::kill(d.pid(), 0), 0) << "the daemon has ended";
  }

  // The file mended with another policy: one change and one pass that places it.
  void expectMendedPass(const DaemonProcess& d, int changesBefore) {
    // The text is written beside the file and moved over it with rename, which swaps the path in
    // one step. Written in place, a poll could catch a part of it and log one change too many.
    WriteFile(config_ + ".new", kPolicyB);
    ASSERT_EQ(::rename((config_ + ".new").c_str(), config_.c_str()), 0);
    ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
    EXPECT_EQ(d.Count("WATCHER: detected change in " + config_), changesBefore + 1);
    EXPECT_NE(calls().find("--dport 81 -m comment --comment b -j ACCEPT"), std::string::npos);
  }

  // Only for a daemon that is already watching: exit status 0 shows that it handled SIGTERM
  // itself, where the default action would have ended it by the signal.
  void expectStops(DaemonProcess& d) {
    d.Signal(SIGTERM);
    int status = d.Wait();
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << d.Stderr();
    EXPECT_EQ(d.Count("MAIN: shutdown complete"), 1);
  }
};

// The same fault has two outcomes: at start there is no good model to fall back on, so the daemon
// exits with 1; while running it keeps the rules of kPolicyA and goes on polling.
TEST_F(FaultTest, ADirectoryInPlaceOfTheFile) {
  {
    SCOPED_TRACE("at start");
    ASSERT_EQ(::mkdir(config_.c_str(), 0755), 0);
    DaemonProcess d(dir_, env());
    EXPECT_TRUE(exitedWith(d.Wait(), 1));
    Lines m = d.Messages();
    ASSERT_EQ(m.size(), 11u) << d.Stderr();
    // The last line must repeat the reason of the line before it word for word. The reason is cut
    // out of m[9] behind its fixed 37 characters, so the system's own error text need not be
    // spelled out here.
    EXPECT_EQ(m[10],
              "MAIN: ERROR " + config_ + " does not load, so the daemon does not start: " +
                  m[9].substr(std::string_view("MAIN: failed to load initial config: ").size()) +
                  "; create the file or correct it, or set NETWORKS_CONFIG_PATH to its "
                  "path (with systemd: in /etc/default/corvane-firewall)");
    EXPECT_TRUE(m[9].starts_with(
        "MAIN: failed to load initial config: failed to read config file " + config_ + ": "))
        << m[9];
    // The path must be free again, or startWatching could not write a regular file there.
    ASSERT_EQ(::rmdir(config_.c_str()), 0);
  }
  SCOPED_TRACE("while running");
  std::unique_ptr<DaemonProcess> d;
  startWatching(d);
  // Taken after the first pass, so that a single further packet filter command would make the
  // later comparison fail.
  const std::string before = calls();
  ASSERT_EQ(::rename(config_.c_str(), (config_ + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(config_.c_str(), 0755), 0);
  // Only the prefix is awaited: the reason behind it depends on what the poll met, and between the
  // rename and the mkdir there is no file at all.
  ASSERT_TRUE(waitForPrefix(*d, "WATCHER: failed to hash " + config_ + ": ")) << d->Stderr();
  expectNothingDone(*d, before);
  EXPECT_EQ(d->Count("WATCHER: detected change in " + config_), 0);
  // rename cannot put a regular file over a directory, so the directory goes before
  // expectMendedPass moves the new file in.
  ASSERT_EQ(::rmdir(config_.c_str()), 0);
  expectMendedPass(*d, 0);
  expectStops(*d);
}

// A file that any user may write, or that another user owns, would let that user decide the
// root firewall: it is refused at start and at every poll, where the last good model stays.
// Its digest is never taken, so mending it in place makes its content a change.
TEST_F(FaultTest, AFileOthersCanWriteIsRefused) {
  // Kept apart from its prefix because the load at start and the poll report the same reason
  // behind different openings.
  const std::string reason =
      ": refused: writable by every user (mode 0666), and only a file that no one but its owner "
      "can write is read";
  const std::string refused = "failed to read config file " + config_ + reason;
  const std::string pollRefused =
      "WATCHER: failed to hash " + config_ + ": failed to read file " + config_;
  {
    SCOPED_TRACE("at start");
    WriteFile(config_, kPolicyA);
    // chmod sets exactly 0666, whereas a mode given at creation would be cut by the umask.
    ASSERT_EQ(::chmod(config_.c_str(), 0666), 0);
    DaemonProcess d(dir_, env());
    EXPECT_TRUE(exitedWith(d.Wait(), 1));
    Lines m = d.Messages();
    ASSERT_EQ(m.size(), 11u) << d.Stderr();
    EXPECT_EQ(m[10],
              "MAIN: ERROR " + config_ + " does not load, so the daemon does not start: " +
                  m[9].substr(std::string_view("MAIN: failed to load initial config: ").size()) +
                  "; create the file or correct it, or set NETWORKS_CONFIG_PATH to its "
                  "path (with systemd: in /etc/default/corvane-firewall)");
    EXPECT_EQ(m[9], "MAIN: failed to load initial config: " + refused);
    ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
  }
  SCOPED_TRACE("while running");
  std::unique_ptr<DaemonProcess> d;
  startWatching(d);
  const std::string before = calls();
  WriteFile(config_ + ".new", kPolicyB);
  // The mode is set before the rename, so the file is already refused when it appears at the
  // watched path. The other way round, a poll could read policy B in between and apply it.
  ASSERT_EQ(::chmod((config_ + ".new").c_str(), 0666), 0);
  ASSERT_EQ(::rename((config_ + ".new").c_str(), config_.c_str()), 0);
  ASSERT_TRUE(d->WaitFor(pollRefused + reason)) << d->Stderr();
  expectNothingDone(*d, before);
  EXPECT_EQ(calls().find("--comment b"), std::string::npos) << "the refused file's policy";
  // Only root may give a file to another user, so other users skip this step. It is also why the
  // expected text names uid 0 as the daemon's user.
  if (::geteuid() == 0) {
    SCOPED_TRACE("owned by another user");
    ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
    ASSERT_EQ(::chown(config_.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(d->WaitFor(pollRefused +
                           ": refused: owned by uid 65534, and only a file owned by root or by "
                           "the daemon's user (uid 0) is read"))
        << d->Stderr();
    expectNothingDone(*d, before);
  }
  // The refusals end in the watcher's hash step and never reach the reload.
  EXPECT_EQ(d->Count("MAIN: config file change detected, reloading and reconciling"), 0);
  SCOPED_TRACE("mended in place");
  // Undoes whichever fault is still there: as root the mode is already 0644 and only the owner is
  // wrong, otherwise only the mode is. The content stays policy B throughout.
  ASSERT_EQ(::geteuid() == 0 ? ::chown(config_.c_str(), 0, 0) : ::chmod(config_.c_str(), 0644), 0);
  ASSERT_TRUE(d->WaitFor(kDone, 2)) << d->Stderr();
  EXPECT_EQ(d->Count("WATCHER: detected change in " + config_), 1);
  EXPECT_NE(calls().find("--dport 81 -m comment --comment b -j ACCEPT"), std::string::npos);
  expectStops(*d);
}

// A folder on the path that others may write lets them put any file in the file's place: it is
// refused as the file itself would be, at start and at every poll.
TEST_F(FaultTest, AFolderOthersCanWriteIsRefused) {
  const std::string reason =
      ": refused: directory " + dir_.path() +
      " is writable by every user (mode 0777) without the sticky bit, and only a file whose "
      "directories only their owner can write, or sticky ones, is read";
  {
    SCOPED_TRACE("at start");
    WriteFile(config_, kPolicyA);
    // The file itself is left alone, so the refusal can only come from the mode of its directory.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    DaemonProcess d(dir_, env());
    EXPECT_TRUE(exitedWith(d.Wait(), 1));
    Lines m = d.Messages();
    ASSERT_EQ(m.size(), 11u) << d.Stderr();
    EXPECT_EQ(m[9], "MAIN: failed to load initial config: failed to read config file " + config_ +
                        reason);
    EXPECT_EQ(m[10], "MAIN: ERROR " + config_ +
                         " does not load, so the daemon does not start: failed to read config "
                         "file " +
                         config_ + reason +
                         "; create the file or correct it, or set NETWORKS_CONFIG_PATH to its "
                         "path (with systemd: in /etc/default/corvane-firewall)");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  }
  SCOPED_TRACE("while running");
  std::unique_ptr<DaemonProcess> d;
  startWatching(d);
  const std::string before = calls();
  // The folder is opened up before policy B arrives, so no poll can find the new file under an
  // accepted folder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  WriteFile(config_ + ".new", kPolicyB);
  ASSERT_EQ(::rename((config_ + ".new").c_str(), config_.c_str()), 0);
  // The line reads the same whether the poll met the old file or the new one; the wait in
  // expectNothingDone then covers polls after the rename.
  ASSERT_TRUE(d->WaitFor("WATCHER: failed to hash " + config_ + ": failed to read file " + config_ +
                         reason))
      << d->Stderr();
  expectNothingDone(*d, before);
  EXPECT_EQ(d->Count("WATCHER: detected change in " + config_), 0);
  SCOPED_TRACE("the folder mended");
  // Policy B already lies at the path, so the mode alone is enough to bring the change and the
  // second pass.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  ASSERT_TRUE(d->WaitFor(kDone, 2)) << d->Stderr();
  EXPECT_EQ(d->Count("WATCHER: detected change in " + config_), 1);
  EXPECT_NE(calls().find("--dport 81 -m comment --comment b -j ACCEPT"), std::string::npos);
  expectStops(*d);
}

TEST_F(FaultTest, AnUnreadableFile) {
  // Root reads a file whatever its mode, so the daemon runs as nobody here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  const uid_t nobody = 65534;
  // The daemon, running as nobody, has to work in this directory. lchown changes a symbolic link
  // itself and leaves its target, which may lie outside, as it is.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  }
  // The iterator gives the entries below the directory but not the directory itself.
  ASSERT_EQ(::chown(dir_.path().c_str(), nobody, nobody), 0);
  {
    SCOPED_TRACE("at start");
    WriteFile(config_, kPolicyA);
    ASSERT_EQ(::chmod(config_.c_str(), 0), 0);
    DaemonProcess d(dir_, env(), nobody);
    EXPECT_TRUE(exitedWith(d.Wait(), 1));
    Lines m = d.Messages();
    ASSERT_EQ(m.size(), 11u) << d.Stderr();
    EXPECT_EQ(m[10],
              "MAIN: ERROR " + config_ + " does not load, so the daemon does not start: " +
                  m[9].substr(std::string_view("MAIN: failed to load initial config: ").size()) +
                  "; create the file or correct it, or set NETWORKS_CONFIG_PATH to its "
                  "path (with systemd: in /etc/default/corvane-firewall)");
    // Here the reason is fixed too: mode 0 gives nobody no read access, and the system's text for
    // that is part of the line.
    EXPECT_EQ(m[9], "MAIN: failed to load initial config: failed to read config file " + config_ +
                        ": Permission denied");
    ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
  }
  SCOPED_TRACE("while running");
  std::unique_ptr<DaemonProcess> d;
  startWatching(d, nobody);
  const std::string before = calls();
  ASSERT_EQ(::chmod(config_.c_str(), 0), 0);
  ASSERT_TRUE(waitForPrefix(*d, "WATCHER: failed to hash " + config_ + ": ")) << d->Stderr();
  expectNothingDone(*d, before);
  // Readable again with the same bytes: no change.
  ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
  // Shows that failed polls leave the remembered digest alone; had they cleared it, the same bytes
  // would now count as a change.
  expectNothingDone(*d, before);
  EXPECT_EQ(d->Count("WATCHER: detected change in " + config_), 0);
  expectMendedPass(*d, 0);
  expectStops(*d);
}

// Unlike an unreadable file, a cut one can still be hashed, so each new length is a change that
// reaches the reload and fails in the parser.
TEST_F(FaultTest, TruncatedAndHalfWrittenFiles) {
  std::unique_ptr<DaemonProcess> d;
  startWatching(d);
  const std::string before = calls();
  const std::string parseError =
      "MAIN: failed to reload config: failed to parse config file " + config_ + ": ";
  const off_t size = static_cast<off_t>(std::string(kPolicyA).size());
  // Running total of broken contents, which is what waitForPrefix needs: 1 and 2 from the loop, 3
  // from the half-written file.
  int changes = 0;
  // The order matters: truncate also lengthens a file, so going to 0 first and then to half would
  // give zero bytes instead of half the JSON. `off_t{0}` gives both list elements one type.
  for (off_t length : {size / 2, off_t{0}}) {
    SCOPED_TRACE("truncated to " + std::to_string(length) + " bytes");
    ASSERT_EQ(::truncate(config_.c_str(), length), 0);
    ++changes;
    ASSERT_TRUE(waitForPrefix(*d, parseError, changes)) << d->Stderr();
    expectNothingDone(*d, before);
    // Equal, not at least: the polls during expectNothingDone must not report the same broken
    // content again.
    EXPECT_EQ(countPrefix(*d, parseError), changes);
  }
  {
    SCOPED_TRACE("half written, then finished");
    const std::string text = kPolicyB;
    // The descriptor stays open over the waits below, so the second write goes on where the first
    // one ended, as with a slow writer.
    int fd = ::open(config_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size() / 2), static_cast<ssize_t>(text.size() / 2));
    ++changes;
    ASSERT_TRUE(waitForPrefix(*d, parseError, changes)) << d->Stderr();
    expectNothingDone(*d, before);
    // The halves may differ by one: 101 bytes would be split into 50 and 51.
    const size_t rest = text.size() - text.size() / 2;
    ASSERT_EQ(::write(fd, text.data() + text.size() / 2, rest), static_cast<ssize_t>(rest));
    ::close(fd);
    ASSERT_TRUE(d->WaitFor(kDone, 2)) << d->Stderr();
    EXPECT_NE(calls().find("--comment b -j ACCEPT"), std::string::npos);
  }
  // Still 3, so finishing the file added no parse error.
  EXPECT_EQ(countPrefix(*d, parseError), changes);
  expectStops(*d);
}

// Valid JSON of about `megabytes` MB: a policy and a large member that the decoder skips.
std::string paddedJSON(const char* service, int megabytes) {
  std::string text = std::string(R"({"policies": [{"service_name": ")") + service +
                     R"(", "from": "10.1.0.2", "to": "10.1.0.9", "port": 80}], "padding": [)";
  // An item is 1009 bytes, 1010 with its comma, and there are 1000 per megabyte. 15 thus gives
  // about 15,150,000 bytes, below the 16 MiB (16,777,216) limit, and 50 gives about 50,500,000,
  // well above it.
  const std::string item = R"({"k": ")" + std::string(1000, 'x') + R"("})";
  // The comma goes before each item but the first, since JSON allows none after the last.
  for (int i = 0; i < megabytes * 1000; ++i) text += (i ? "," : "") + item;
  return text + "]}";
}

// A file just under the size limit is decoded and applied; a larger one is refused unread, and
// the last good model stays in force.
TEST_F(FaultTest, AFileUpToTheSizeLimitLoadsAndALargerOneIsRefused) {
  WriteFile(config_, paddedJSON("big", 15));
  // No Engine here, so no event stream either.
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.5"}, {"WATCH_DOCKER_EVENTS", "false"}}));
  // The 120 s leave time for the whole first pass over 15 MB, which ends before this line is
  // logged.
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 500ms", 1, 120s))
      << d.Stderr();
  // Resident memory is printed for the reader and not asserted.
  std::printf("after the first pass over 15 MB: %s\n", d.ResidentMemory().c_str());
  EXPECT_EQ(d.Count(kDone), 1);
  EXPECT_NE(calls().find("--comment big -j ACCEPT"), std::string::npos);

  const std::string fifty = paddedJSON("bigger", 50);
  WriteFile(config_ + ".new", fifty);
  ASSERT_EQ(::rename((config_ + ".new").c_str(), config_.c_str()), 0);
  // Names the exact byte count, which is why the text is kept in `fifty`. The refusal comes from
  // the reload, not from the watcher's hash as with a wrong mode or owner.
  const std::string refused = "MAIN: failed to reload config: failed to read config file " +
                              config_ + ": refused: " + std::to_string(fifty.size()) +
                              " bytes, more than the limit of 16 MiB";
  ASSERT_TRUE(d.WaitFor(refused, 1, 120s)) << d.Stderr();
  std::printf("after a refused reload of 50 MB: %s\n", d.ResidentMemory().c_str());
  EXPECT_EQ(d.Count(kDone), 1) << "no pass for the refused file";
  EXPECT_EQ(calls().find("--comment bigger"), std::string::npos);
  expectStops(d);
}

TEST_F(FaultTest, FiveHundredReloadsAlternatingValidAndBrokenFiles) {
  std::unique_ptr<DaemonProcess> d;
  startWatching(d);
  const std::string parseError =
      "MAIN: failed to reload config: failed to parse config file " + config_ + ": ";
  const std::string broken = "{\"policies\": [";
  std::printf("before the reloads: %s\n", d->ResidentMemory().c_str());
  // Passes start at 1 because startWatching has already seen the first one.
  int passes = 1, failures = 0;
  for (int i = 0; i < 500; ++i) {
    // Even rounds are broken and odd ones valid. Starting with a valid file would put kPolicyA
    // over the same kPolicyA, which is no change, and the wait for a pass would time out.
    const bool valid = i % 2 == 1;
    WriteFile(config_ + ".new", valid ? kPolicyA : broken);
    ASSERT_EQ(::rename((config_ + ".new").c_str(), config_.c_str()), 0);
    // Each round waits for its own result before the next rename; a file replaced between two
    // polls would never be seen and the totals would fall short.
    if (valid) {
      ASSERT_TRUE(d->WaitFor(kDone, ++passes)) << "reload " << i << "\n" << d->Stderr();
    } else {
      ASSERT_TRUE(waitForPrefix(*d, parseError, ++failures)) << "reload " << i;
    }
  }
  std::printf("after 500 reloads: %s\n", d->ResidentMemory().c_str());
  // The first pass and the 250 odd rounds make 251. Each valid file brings a pass although its
  // policy is the one already in force, because the broken file came between.
  EXPECT_EQ(d->Count(kDone), 251);
  EXPECT_EQ(countPrefix(*d, parseError), 250);
  EXPECT_EQ(d->Count("WATCHER: detected change in " + config_), 500);
  expectStops(*d);
}

// An Engine that answers every request only after `delay`.
void startSlowEngine(std::unique_ptr<docker::testing::FakeDaemon>& engine, const std::string& sock,
                     std::chrono::milliseconds delay) {
  engine = docker::testing::FakeDaemon::OnUnixSocket(sock);
  // `delay` is captured by value because the handler is still called after this function has
  // returned.
  engine->SetHandler([delay](const RecordedRequest& r) {
    std::this_thread::sleep_for(delay);
    if (r.path.ends_with("/_ping")) {
      Reply ping = Reply::Text(200, "OK");
      ping.headers.emplace_back("Api-Version", "1.41");
      return ping;
    }
    // An empty list makes the configured network look absent, so a create request has its own
    // answer below.
    if (r.method == "GET" && r.path.ends_with("/networks")) return Reply::JSON(200, "[]");
    if (r.path.ends_with("/networks/create")) return Reply::JSON(201, R"({"Id":"n1"})");
    if (r.path.ends_with("/connect")) return Reply::Text(200, "");
    return docker::testing::Named(r, Reply::JSON(200, R"({"State":{"Running":true,"Pid":4242}})"));
  });
}

// Names a network and the container `web`, so its passes send requests to the Engine, unlike the
// policies above that hold addresses only.
const char* kWithEngine = R"({
  "networks": {"front": {"network_name": "front-net", "subnet": "10.1.0.0/16",
                         "gateway": "10.1.0.1"}},
  "ips": {"10.1.0.2": {"ip": "10.1.0.2", "container_name": "web"}},
  "policies": [{"service_name": "api", "from": "web", "to": "10.1.0.9", "port": 80}]
})";

TEST_F(FaultTest, SlowEngineWhileSigtermArrives) {
  startSlowEngine(engine_, dir_.File("docker.sock"), 1s);
  {
    SCOPED_TRACE("during the first pass: the default action ends the process");
    WriteFile(config_, kWithEngine);
    DaemonProcess d(dir_, env());
    // The first request has arrived and its answer is held back for 1 s, so the signal lands in
    // the middle of the first pass.
    ASSERT_TRUE(engine_->WaitForRequests(1, 20s));
    d.Signal(SIGTERM);
    int status = d.Wait(10s);
    ASSERT_NE(status, -1) << "no end 10 s after SIGTERM\n" << d.Stderr();
    // Killed by the signal, not exited: stop handling is not in place until the watcher has
    // started.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  SCOPED_TRACE("during a reload pass: the stop lines, exit status 0");
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.1"}}));
  // The limit is 60 s because every answer in the first pass takes a second.
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 100ms", 1, 60s))
      << d.Stderr();
  const size_t asked = engine_->Requests().size();
  // A newline at the end changes the bytes but not the JSON, which is enough for a change and a
  // new pass.
  WriteFile(config_ + ".new", std::string(kWithEngine) + "\n");
  ASSERT_EQ(::rename((config_ + ".new").c_str(), config_.c_str()), 0);
  ASSERT_TRUE(engine_->WaitForRequests(asked + 1, 20s));  // a request of the pass is waiting
  d.Signal(SIGTERM);
  // The bound shows that a stop does not hang on the slow Engine; -1 means that the daemon had not
  // ended in time.
  int status = d.Wait(10s);
  ASSERT_NE(status, -1) << "no end 10 s after SIGTERM\n" << d.Stderr();
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << d.Stderr();
  Lines m = d.Messages();
  auto received = std::find(m.begin(), m.end(), "MAIN: received signal terminated, shutting down");
  ASSERT_NE(received, m.end()) << d.Stderr();
  // The search starts at `received`, so the closing line must come after the signal line and not
  // merely be present.
  EXPECT_NE(std::find(received, m.end(), "MAIN: shutdown complete"), m.end()) << d.Stderr();
}

}  // namespace
}  // namespace corvane::daemon
