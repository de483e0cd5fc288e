/*
 * Checks when StampedHash reads a file again and when it answers with the digest it holds. The
 * hash functions passed in add one to reads_ per call, so the tests can tell a real read from a
 * remembered digest. The table makes one change on the real file system between two Digest calls,
 * so its outcome rests on the stats that StatPath collects. The other tests cover failed hashes,
 * which must not be remembered.
 */
#include "watcher/stamped_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "watcher/file_hash.h"
#include "watcher/test_dir.h"

namespace corvane::watcher {
namespace {

constexpr const char* kDigestA = "3b132e4c2e6d009aa7720b806260b075";  // MD5 of "policy-a"
constexpr const char* kDigestB = "1ec7d6abb116f3f2948f82332ae3c48f";  // MD5 of "policy-b"

class StampedHashTest : public TempDirTest {
 public:
  // For the cases' changes, which act on the fixture from outside it.
  using TempDirTest::dir_;
  using TempDirTest::pathOf;
  using TempDirTest::writeFile;

  // A StampedHash over the real MD5 that counts the times the file is read.
  StampedHash counting() {
    return StampedHash([this](const std::string& p) {
      ++reads_;
      return hashFile(p);
    });
  }

  // Sets the file's mtime to `when`, leaving its content alone (ctime moves on regardless).
  void setMtime(const std::string& path, timespec when) {
    // The first entry is the access time, which UTIME_OMIT leaves as it is.
    timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  timespec mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
  }

  // Set back to 0 for each row of the table, since the rows share one fixture.
  int reads_ = 0;
};

TEST_F(StampedHashTest, ReadsTheFileAgainOnlyWhenItsStatsChanged) {
  struct Case {
    std::string name;
    std::function<void(StampedHashTest&, const std::string& path)> change;
    int reads;  // after the digest before the change and the one after it
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](StampedHashTest&, const std::string&) {}, 1, kDigestA},
      {"mtime touched, same bytes",
       [](StampedHashTest& t, const std::string& p) {
         timespec m = t.mtimeOf(p);
         t.setMtime(p, {m.tv_sec + 1, m.tv_nsec});
       },
       2, kDigestA},
      {"same size rewritten in place, mtime set back",
       [](StampedHashTest& t, const std::string& p) {
         // Inode, size and, in the end, mtime are as before, so ctime is the only stat left to
         // give the rewrite away.
         timespec m = t.mtimeOf(p);
         int fd = open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Offset 7 is the last of the eight bytes, so this turns "policy-a" into "policy-b" at
         // the same size.
         ASSERT_EQ(pwrite(fd, "b", 1, 7), 1);
         close(fd);
         t.setMtime(p, m);
       },
       2, kDigestB},
      {"replaced by a rename",
       [](StampedHashTest& t, const std::string& p) { t.writeFile(p, "policy-b"); }, 2, kDigestB},
      {"another file made beside it",
       [](StampedHashTest& t, const std::string&) {
         // This moves the folder's times, but a folder's stats leave those out, so the count stays
         // at 1.
         t.writeFile(t.pathOf("other.json"), "policy-b");
       },
       1, kDigestA},
      {"folder mode changed",
       [](StampedHashTest& t, const std::string&) { ASSERT_EQ(chmod(t.dir_.c_str(), 0750), 0); }, 2,
       kDigestA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads_ = 0;
    std::string path = pathOf("networks.json");
    writeFile(path, "policy-a");
    // Undoes the 0750 of the folder mode row, so that each row starts from the same mode in
    // whatever order they stand.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    StampedHash hash = counting();
    Result<std::string> before = hash.Digest(path);
    ASSERT_TRUE(before.ok()) << before.error().text();
    EXPECT_EQ(before.value(), kDigestA);
    c.change(*this, path);
    Result<std::string> after = hash.Digest(path);
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_EQ(after.value(), c.digest);
    EXPECT_EQ(reads_, c.reads);
  }
}

// The file does not change between the calls, so its stats match throughout. Had the failure kept
// them, the second call would return the still empty lastDigest_. The third call is served from
// memory, hence two reads for three calls.
TEST_F(StampedHashTest, AFailedHashIsTriedAgainOnTheSameStats) {
  std::string path = pathOf("networks.json");
  writeFile(path, "policy-a");
  bool fail = true;
  StampedHash hash([&](const std::string& p) -> Result<std::string> {
    ++reads_;
    if (fail) return Errorf("failed to read file {}: refused", p);
    return hashFile(p);
  });
  Result<std::string> first = hash.Digest(path);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "failed to read file " + path + ": refused");
  fail = false;
  Result<std::string> second = hash.Digest(path);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second.value(), kDigestA);
  EXPECT_EQ(hash.Digest(path).value(), kDigestA);
  EXPECT_EQ(reads_, 2);
}

// StatPath gives nothing for a missing file, and no stats never count as a match, so each call
// reaches the hash and returns its error.
TEST_F(StampedHashTest, AMissingFileIsHashedEveryTime) {
  std::string path = pathOf("absent.json");
  StampedHash hash = counting();
  for (int i = 0; i < 2; ++i) {
    Result<std::string> got = hash.Digest(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "failed to read file " + path + ": No such file or directory");
  }
  EXPECT_EQ(reads_, 2);
}

}  // namespace
}  // namespace corvane::watcher
