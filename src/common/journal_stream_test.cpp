/*
 * Checks the parsing of "DEVICE:INODE" with fixed numbers, then the whole decision against a real
 * descriptor. For the second part a fixture swaps standard error for a temporary file, whose
 * device and inode the test can put into JOURNAL_STREAM.
 */
#include "common/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace corvane {
namespace {

// Apart from leading zeros, the match is strict: a space, newline, sign, hex prefix or second
// colon makes the value name nothing.
TEST(NamesStreamTest, OnlyTheExactDeviceAndInode) {
  struct Case {
    const char* value;
    bool names;
  } cases[] = {
      {"64769:1234567", true},
      {"64769:1234568", false},
      {"64768:1234567", false},
      {"64769", false},
      {"", false},
      {":1234567", false},
      {"64769:", false},
      {"64769:1234567:", false},
      {" 64769:1234567", false},
      {"64769:1234567\n", false},
      {"0x10:1234567", false},
      {"-64769:1234567", false},
      {"064769:01234567", true},  // leading zeros are still the same numbers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NamesStream(c.value, 64769, 1234567), c.names);
  }
}

// Points this process's standard error at a file of its own for the test, and back after.
class StderrIsJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-journal.XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
    // The original descriptor has to be duplicated before dup2 replaces it, or TearDown would have
    // nothing to restore.
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    own_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Same device, next inode: a well-formed value that differs from the file in one number only.
    other_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
    ::unsetenv("JOURNAL_STREAM");
  }
  std::string path_, own_, other_;
  int saved_ = -1;
};

TEST_F(StderrIsJournalTest, WhenTheVariableNamesStandardError) {
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StderrIsJournal());
  ::setenv("JOURNAL_STREAM", other_.c_str(), 1);
  EXPECT_FALSE(StderrIsJournal());  // inherited from a unit, but stderr was redirected since
  ::setenv("JOURNAL_STREAM", own_.c_str(), 1);
  EXPECT_TRUE(StderrIsJournal());
}

}  // namespace
}  // namespace corvane
