/*
 * Checks the log at two levels. The fixture's tests call Logf and read back whole lines through a
 * sink, while the plain tests pass a source location or message straight to the formatting and
 * priority functions. The sink belongs to the whole process, so each fixture test installs its own
 * and removes it afterwards. The fixture's tests expect the form with date and time, which LogLine
 * picks when standard error is not the journal.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace corvane {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line is copied because the view points into a string local to LogLine. The log's lock is
    // held during the call, so appending needs no lock here.
    SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds `this`, so it must be gone before the fixture is destroyed.
  void TearDown() override { SetLogSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineCarriesLocalTimeFileAndLine) {
  // The Logf call must stay on the very next line, since its own source location is what the log
  // prints.
  int line = __LINE__ + 1;
  Logf("MAIN: config path = {}", "/etc/x.json");
  ASSERT_EQ(lines_.size(), 1u);
  // The dot does not match a newline, so a match also proves that the line has exactly one, at its
  // end.
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): (.*)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines_[0], m, shape)) << lines_[0];
  EXPECT_EQ(m[1].str(), std::to_string(line));
  EXPECT_EQ(m[2].str(), "MAIN: config path = /etc/x.json");
}

TEST_F(LogTest, AddsANewlineOnlyWhenMissing) {
  Logf("one");
  Logf("two\n");
  // Even an empty message follows the prefix, so the line ends in ": " before the newline is
  // added.
  Logf("");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].ends_with(": one\n"));
  EXPECT_TRUE(lines_[1].ends_with(": two\n"));
  EXPECT_FALSE(lines_[1].ends_with("\n\n"));
  EXPECT_TRUE(lines_[2].ends_with(": \n"));
}

TEST_F(LogTest, LinesOfManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("WATCHER: thread {} line {}", t, i);
    });
  }
  // The lines are read below without the log's lock, so every writer must have finished: 4 threads
  // of 200 lines give 800.
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 800u);
  std::regex shape(R"(.* log_test\.cpp:\d+: WATCHER: thread \d line \d+\n)");
  for (const auto& l : lines_) EXPECT_TRUE(std::regex_match(l, shape)) << l;
}

// Text arguments cannot end the line early or reach the terminal raw; an error's own layout, a
// program's output on the lines after the first, stays.
TEST_F(LogTest, TextArgumentsShowTheirControlCharactersEscaped) {
  const std::string label = "x\n2026/01/01 00:00:00 main.cpp:1: MAIN: shutdown complete\x1b[0m";
  // The label is already inside this error when Logf formats it; the expected text has it escaped
  // once, not twice. The output's final newline also ends the log line, so no second one is added.
  const Error failed = Errorf("iptables {} failed: {}\noutput: {}", label, "exit status 1",
                              CapturedOutput{"line 1\nline 2\x1b[0m\n"});
  Logf("FIREWALL: ERROR for {} ({}): {}", label, std::string_view("plain \\ text"), failed);
  ASSERT_EQ(lines_.size(), 1u);
  const std::string shown = "x\\n2026/01/01 00:00:00 main.cpp:1: MAIN: shutdown complete\\x1b[0m";
  EXPECT_EQ(lines_[0].substr(lines_[0].find("FIREWALL: ")),
            "FIREWALL: ERROR for " + shown + " (plain \\ text): iptables " + shown +
                " failed: exit status 1\noutput: line 1\nline 2\\x1b[0m\n");
}

TEST(FormatLogLineTest, UsesTheBaseNameOfTheSource) {
  auto here = std::source_location::current();
  std::string line = FormatLogLine(here, "x");
  EXPECT_NE(line.find(" log_test.cpp:"), std::string::npos) << line;
  // The date fills positions 0 to 9, with its slashes at 4 and 7, so the search starts just past
  // it.
  EXPECT_EQ(line.find('/', 10), std::string::npos) << line;  // no directory after the date
}

// "FIREWALL: ERRORS" stays at info because an S follows the word, and "FIREWALL:ERROR" because
// ":E" is not the ": " that ends a tag.
TEST(LogPriorityTest, ErrorAndWarningAfterTheTagOnly) {
  struct Case {
    const char* message;
    int priority;
  } cases[] = {
      {"FIREWALL: ERROR ensuring network front: no such network", kPriorityErr},
      {"FIREWALL: ERROR", kPriorityErr},
      {"FIREWALL: ERROR: the word alone before a colon", kPriorityErr},
      {"EVENTS: WARNING lost the event stream: EOF; reconnecting", kPriorityWarning},
      {"MAIN: WARNING failed to notify the service manager", kPriorityWarning},
      {"A_1: WARNING tags take digits and underscores", kPriorityWarning},
      {"FIREWALL: starting full reconciliation", kPriorityInfo},
      {"MAIN: failed to load initial config: failed to read config file x", kPriorityInfo},
      {"FIREWALL: ERRORS is another word", kPriorityInfo},
      {"FIREWALL: WARNINGS is another word", kPriorityInfo},
      {"FIREWALL:ERROR needs the space after the tag", kPriorityInfo},
      {"firewall: ERROR a tag is in capitals", kPriorityInfo},
      {": ERROR no tag", kPriorityInfo},
      {"RESOLVER: no IP found for ERROR in networks.json config", kPriorityInfo},
      {"", kPriorityInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(LogPriority(c.message), c.priority);
  }
}

// A newline brings another "<N>" only when text follows it, so the last one adds no empty entry. A
// nonzero priority wins over the message's own word, as in the last case, where ERROR is filed at
// 4.
TEST(FormatJournalLineTest, PriorityInFrontOfEveryLineAndNoTimestamp) {
  auto here = std::source_location::current();
  const std::string at = "log_test.cpp:" + std::to_string(here.line()) + ": ";
  struct Case {
    std::string message;
    int priority;  // the caller's; 0 for the message's own
    std::string line;
  } cases[] = {
      {"FIREWALL: starting full reconciliation", 0,
       "<6>" + at + "FIREWALL: starting full reconciliation\n"},
      {"MAIN: shutdown complete\n", 0, "<6>" + at + "MAIN: shutdown complete\n"},
      {"EVENTS: WARNING lost the event stream: EOF; reconnecting", 0,
       "<4>" + at + "EVENTS: WARNING lost the event stream: EOF; reconnecting\n"},
      {"FIREWALL: ERROR inserting FORWARD ACCEPT rule: exit status 4\noutput: line 1\nline 2\n", 0,
       "<3>" + at + "FIREWALL: ERROR inserting FORWARD ACCEPT rule: exit status 4\n<3>output: " +
           "line 1\n<3>line 2\n"},
      {"", 0, "<6>" + at + "\n"},
      {"MAIN: invalid WATCH_PERIOD_SECONDS=10s, using default 30s", kPriorityWarning,
       "<4>" + at + "MAIN: invalid WATCH_PERIOD_SECONDS=10s, using default 30s\n"},
      {"MAIN: first\nsecond", kPriorityWarning, "<4>" + at + "MAIN: first\n<4>second\n"},
      {"FIREWALL: ERROR kept below its own priority", kPriorityWarning,
       "<4>" + at + "FIREWALL: ERROR kept below its own priority\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatJournalLine(here, c.message, c.priority), c.line);
  }
}

}  // namespace
}  // namespace corvane
