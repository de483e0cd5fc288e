/*
 * Runs hashFile on real files in a temporary directory and checks both outcomes: the MD5 digest in
 * hex, or an error that names the path and the reason. The fixture's helpers make the things a
 * read must refuse, such as a named pipe, a link to a device, or a file or folder with too open a
 * mode. They run while the table of cases is being built, so what they make exists before the
 * first hashFile call.
 */
#include "watcher/file_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "watcher/test_dir.h"

namespace corvane::watcher {
namespace {

class FileHashTest : public TempDirTest {
 protected:
  std::string fifo(const std::string& name) {
    std::string path = pathOf(name);
    // EXPECT and not ASSERT, as in the other helpers: a failing ASSERT returns without a value,
    // which a function returning a string cannot do.
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }
  std::string link(const std::string& name, const std::string& target) {
    std::string path = pathOf(name);
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }
  std::string withMode(const std::string& name, mode_t mode) {
    std::string path = pathOf(name);
    writeFile(path, "{}");
    // Set after the write because the umask cuts the mode of a new file: under 022, a request for
    // 0666 gives 0644.
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string inFolder(const std::string& folder, mode_t mode) {
    EXPECT_EQ(mkdir(pathOf(folder).c_str(), 0700), 0) << folder;
    EXPECT_EQ(chmod(pathOf(folder).c_str(), mode), 0) << folder;
    // The file's own mode is one the checks accept, so a refusal can only come from the folder.
    return withMode(folder + "/f", 0644);
  }
};

// An empty file has a digest like any other and is no error. The rows of 65536 and 65537 bytes sit
// at the edge of a chunk, where a dropped or repeated last read would change the digest.
TEST_F(FileHashTest, DigestsTheWholeContentAsLowerCaseHex) {
  struct Case {
    const char* what;
    std::string content;
    const char* want;
  } cases[] = {
      {"empty file", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sentence", "The quick brown fox jumps over the lazy dog",
       "9e107d9d372bb6826bd81d3542a419d6"},
      {"binary bytes", std::string("\0\xff\n", 3), "daabad9de4c13765beb6e0a4ea14f25f"},
      {"one chunk exactly", std::string(65536, 'x'), "598bf98d5c865461aef3eaa8d95a0fd9"},
      {"one byte past a chunk", std::string(65537, 'x'), "558715a61caa9d0cd83b83b0e7f7db34"},
      {"a million bytes", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = pathOf("f");
    writeFile(path, c.content);
    Result<std::string> got = hashFile(path);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST_F(FileHashTest, ReadFailuresNameTheFileAndTheReason) {
  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  } cases[] = {
      {"missing file", pathOf("absent.json"), "No such file or directory"},
      {"missing directory", pathOf("nodir/absent.json"), "No such file or directory"},
      {"a directory", dir_.string(), "Is a directory"},
      {"a named pipe, which would block the open", fifo("pipe"),
       "Not a regular file (a named pipe)"},
      {"a link to /dev/zero, which never ends", link("zero", "/dev/zero"),
       "Not a regular file (a character device)"},
      // The load's checks: a digest of what it would refuse is never the last one seen.
      {"a file every user may write", withMode("open.json", 0666),
       "refused: writable by every user (mode 0666), and only a file that no one but its owner "
       "can write is read"},
      {"a file in a folder every user may write", inFolder("open", 0777),
       "refused: directory " + pathOf("open") +
           " is writable by every user (mode 0777) without the sticky bit, and only a file whose "
           "directories only their owner can write, or sticky ones, is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> got = hashFile(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "failed to read file " + c.path + ": " + c.reason);
    // The reason is also kept apart as the cause, without the path. ASSERT, because the next line
    // follows the pointer.
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->text(), c.reason);
  }
}

}  // namespace
}  // namespace corvane::watcher
