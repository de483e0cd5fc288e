/*
 * Creates files, folders, pipes and links in a scratch folder and checks what the readers return
 * for them: the content, or the failed step with its exact wording. ReadFileTest covers plain
 * reads. StrictPathTest builds on it with helpers that set mode and owner exactly, and saves the
 * working directory because relative paths are tested too. The strict cases share one tree of good
 * and bad folders, joined by links, that is laid out before the first read.
 */
#include "common/read_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvane {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the unique name within the string itself, so the string must not be const.
    std::string tmpl = (std::filesystem::temp_directory_path() / "read_file_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code the removal reports trouble there instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string pathOf(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(ReadFileTest, ReadsARegularFileWhole) {
  // 200003 bytes are three full chunks of 65536 and 3395 more, so the ending shows that the last,
  // partly filled chunk is kept.
  const std::string content = std::string(200000, 'x') + "end";  // several chunks
  std::ofstream(pathOf("f"), std::ios::binary) << content;
  // Old content must be replaced, not appended to.
  std::string got = "stale";
  EXPECT_EQ(ReadWholeFile(pathOf("f"), got), std::nullopt);
  EXPECT_EQ(got, content);
}

// Only a regular file is read: anything else is refused after the open, which never blocks.
TEST_F(ReadFileTest, RefusesWhatIsNoRegularFileAndNamesTheFailedStep) {
  // Nobody opens the pipe for writing, so an open that blocks would hang the test here.
  ASSERT_EQ(mkfifo(pathOf("pipe").c_str(), 0600), 0);
  // A plain read follows links, so the refusal must come from what the link leads to.
  ASSERT_EQ(symlink("/dev/zero", pathOf("zero").c_str()), 0);
  ASSERT_EQ(mkdir(pathOf("dir").c_str(), 0700), 0);
  // Only the missing file fails at "open"; the others can be opened and are refused by their type
  // afterwards.
  struct Case {
    const char* what;
    std::string path;
    std::string step;
    std::string reason;
    std::string lower;
  } cases[] = {
      {"missing", pathOf("absent"), "open", "No such file or directory",
       "no such file or directory"},
      {"a named pipe without a writer", pathOf("pipe"), "read", "Not a regular file (a named pipe)",
       "not a regular file (a named pipe)"},
      {"a link to /dev/zero", pathOf("zero"), "read", "Not a regular file (a character device)",
       "not a regular file (a character device)"},
      {"a directory", pathOf("dir"), "read", "Is a directory", "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content;
    std::optional<ReadFailure> failed = ReadWholeFile(c.path, content);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->step, c.step);
    EXPECT_EQ(failed->Reason(), c.reason);
    EXPECT_EQ(failed->Reason(FirstLetter::kLower), c.lower);
    EXPECT_EQ(content, "");
  }
}

// The strict read walks the path itself: each folder it passes through and each link it
// follows must be root's or ours, and a folder that others may write must be sticky.
class StrictPathTest : public ReadFileTest {
 protected:
  void SetUp() override {
    ReadFileTest::SetUp();
    // mkdtemp makes the folder 0700; the folders above it are root's, or sticky (/tmp).
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // Kept because a test may change into the scratch folder.
    cwd_ = std::filesystem::current_path();
  }
  // Leaves the scratch folder before the base class removes it.
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    ReadFileTest::TearDown();
  }

  // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so chmod sets the exact bits
  // afterwards.
  void folder(const std::string& name, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(::mkdir(pathOf(name).c_str(), 0700), 0) << name;
    ASSERT_EQ(::chmod(pathOf(name).c_str(), mode), 0) << name;
    ASSERT_EQ(::chown(pathOf(name).c_str(), owner, 0), 0) << name;
  }
  // The two bytes written here are what the tests expect back from a successful read. The mode is
  // set explicitly so that the umask has no say.
  void file(const std::string& name) {
    std::ofstream(pathOf(name), std::ios::binary) << "{}";
    ASSERT_EQ(::chmod(pathOf(name).c_str(), 0644), 0) << name;
  }
  // lchown changes the owner of the link itself; chown would follow it and change the target.
  void link(const std::string& name, const std::string& target, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), pathOf(name).c_str()), 0) << name;
    ASSERT_EQ(::lchown(pathOf(name).c_str(), owner, 0), 0) << name;
  }

  std::filesystem::path cwd_;
};

TEST_F(StrictPathTest, EachFolderAndLinkOnThePathIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders and links away needs root";
  // The number appears in the expected refusals as uid 65534.
  const uid_t nobody = 65534;
  folder("good", 0755);
  file("good/f");
  folder("open", 0777);  // world-writable, not sticky
  file("open/f");
  folder("group", 0775);
  file("group/f");
  folder("sticky", 01777);
  file("sticky/f");
  folder("theirs", 0755, nobody);
  file("theirs/f");
  // Both names share one inode, so good/f has two links as well. It is still read through good,
  // because the link count matters only where others may write the folder.
  ASSERT_EQ(::link(pathOf("good/f").c_str(), pathOf("sticky/hard").c_str()), 0);
  link("open/planted", pathOf("good/f"));  // a link to a root-owned file, in a bad folder
  link("sticky/planted", pathOf("good/f"), nobody);
  // A relative target starts from the folder that holds the link, so this one leads from sticky up
  // and into good.
  link("sticky/ours", "../good/f");
  link("chain1", "chain2");  // relative, through two more links
  link("chain2", pathOf("chain3"));
  link("chain3", "good/../good/./f");
  link("chainbad", "good/../open/f");
  link("tofolder", "good");
  link("loop", "loop");

  // Several cases below must end in this same refusal, whether they reach the folder directly,
  // through a link or from the working directory.
  const std::string openBad = "refused: directory " + pathOf("open") +
                              " is writable by every user (mode 0777) without the sticky bit, and "
                              "only a file whose directories only their owner can write, or sticky "
                              "ones, is read";
  // The path is judged by every folder it passes through, not by where it ends: open/../good/f
  // names a good file and is refused all the same. Errors of the system, such as a loop of links
  // or a missing name, are expected at "open", refusals at "read".
  struct Case {
    const char* what;
    std::string path;
    std::string reason;  // empty: it is read
    std::string step = "read";
  } cases[] = {
      {"a good path", pathOf("good/f"), ""},
      {"a good path with a trailing slash", pathOf("good/f/"), "Not a directory", "open"},
      {"a world-writable folder without the sticky bit", pathOf("open/f"), openBad},
      {"a group-writable folder", pathOf("group/f"),
       "refused: directory " + pathOf("group") +
           " is writable by its group (mode 0775) without the sticky bit, and only a file whose "
           "directories only their owner can write, or sticky ones, is read"},
      {"a sticky world-writable folder", pathOf("sticky/f"), ""},
      {"a hard link in a sticky world-writable folder", pathOf("sticky/hard"),
       "refused: " + pathOf("sticky/hard") + " has 2 hard links and its directory " +
           pathOf("sticky") +
           " is writable by every user, and only a file with one link is read from such a "
           "directory"},
      {"a folder owned by another user", pathOf("theirs/f"),
       "refused: directory " + pathOf("theirs") +
           " is owned by uid 65534, and only a file whose directories are all owned by root or "
           "by the daemon's user (uid 0) is read"},
      {"a link to a root-owned file planted in a bad folder", pathOf("open/planted"), openBad},
      {"a link of another user's in a sticky folder", pathOf("sticky/planted"),
       "refused: symbolic link " + pathOf("sticky/planted") +
           " is owned by uid 65534, and only a link owned by root or by the daemon's user (uid "
           "0) is followed"},
      {"a link of ours in a sticky folder", pathOf("sticky/ours"), ""},
      {"a chain of links to a good file", pathOf("chain1"), ""},
      {"a link whose target passes through a bad folder", pathOf("chainbad"), openBad},
      {"a bad folder left again by ..", pathOf("open/../good/f"), openBad},
      {"a link to a folder, then a name", pathOf("tofolder/f"), ""},
      {"a link to a folder", pathOf("tofolder"), "Is a directory"},
      {"a link to itself", pathOf("loop"), "Too many levels of symbolic links", "open"},
      {"a missing name below a good folder", pathOf("good/absent"), "No such file or directory",
       "open"},
      {"a relative path, from the working directory", "good/f", ""},
      {"a relative path into a bad folder", "open/f", openBad},
  };
  // Makes the scratch folder the starting point of the relative cases; the absolute ones are not
  // affected.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content = "stale";
    // maxBytes keeps its default of 0, so no refusal here can come from the size.
    std::optional<ReadFailure> failed =
        ReadWholeFile(c.path, content, ReadLimits{.strictOwnership = true});
    // An empty reason means success; comparing the reason with an empty text prints the refusal if
    // there is one.
    if (c.reason.empty()) {
      EXPECT_EQ(failed.has_value() ? failed->Reason() : "", "");
      EXPECT_EQ(content, "{}");
      continue;
    }
    ASSERT_TRUE(failed.has_value()) << "read " << content;
    EXPECT_EQ(failed->Reason(), c.reason);
    EXPECT_EQ(failed->step, c.step);
    // The earlier text must be gone after a refusal too.
    EXPECT_EQ(content, "");
  }
}

// Without the strict checks the read is a plain one, as for the Engine's certificates.
TEST_F(StrictPathTest, APlainReadChecksNoFolder) {
  // The same mode that the strict read refuses above. Default limits leave strictOwnership off, so
  // the path is opened without a walk.
  folder("open", 0777);
  file("open/f");
  std::string content;
  EXPECT_EQ(ReadWholeFile(pathOf("open/f"), content), std::nullopt);
  EXPECT_EQ(content, "{}");
}

}  // namespace
}  // namespace corvane
