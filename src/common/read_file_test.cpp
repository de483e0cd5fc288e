/*
 * Exercises ReadWholeFile against real files in a temporary directory made afresh for each test.
 * One test reads a file larger than a single chunk; the other checks the failed step and both
 * spellings of the reason for paths that must be refused.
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
    std::string tmpl = (std::filesystem::temp_directory_path() / "read_file_test.XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so `tmpl` holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string pathOf(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(ReadFileTest, ReadsARegularFileWhole) {
  // 200003 bytes exceed three 64 KiB chunks (196608), so at least four reads must be joined in
  // order.
  const std::string content = std::string(200000, 'x') + "end";  // several chunks
  std::ofstream(pathOf("f"), std::ios::binary) << content;
  // Old content that must be gone afterwards, since the chunks are appended.
  std::string got = "stale";
  EXPECT_EQ(ReadWholeFile(pathOf("f"), got), std::nullopt);
  EXPECT_EQ(got, content);
}

// Only a regular file is read: anything else is refused after the open, which never blocks.
TEST_F(ReadFileTest, RefusesWhatIsNoRegularFileAndNamesTheFailedStep) {
  // Nothing opens the pipe for writing, so an open that blocked would hang the test here.
  ASSERT_EQ(mkfifo(pathOf("pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", pathOf("zero").c_str()), 0);
  ASSERT_EQ(mkdir(pathOf("dir").c_str(), 0700), 0);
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

}  // namespace
}  // namespace corvane
