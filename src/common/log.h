#pragma once

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/safe_format.h"

namespace corvane {

// The process log. Each line is "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message\n" in local time,
// formatted whole and written with one write(2) under a lock, so lines of different threads
// never interleave. It goes to standard error unless a test installs a sink. When standard error
// is the journal (JOURNAL_STREAM), each line goes without date and time, which the journal
// records itself, and with its priority in front (FormatJournalLine).

// A format string that also records where it was written.
template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& s, std::source_location where = std::source_location::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// Writes one line: the prefix for `where`, then `message`, then a newline unless it ends in one.
// In the journal it goes at `priority`, or at the message's own (LogPriority) when that is 0.
void LogLine(const std::source_location& where, std::string_view message, int priority = 0);

// Logf("MAIN: config path = {}", path). Text arguments show their control characters escaped
// (a newline as \n), so that no value can make a line that the daemon did not write; errors
// keep their own layout (SafeFormat).
template <typename... Args>
void Logf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  LogLine(f.location, SafeFormat<Args...>(f.format, args...));
}

// Logf at warning priority, for a line whose fixed text has no WARNING word in it
// ("MAIN: invalid WATCH_PERIOD_SECONDS=..."): the journal still files it as a warning.
template <typename... Args>
void LogWarningf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args);

// The whole formatted line, newline included; exposed for the log's own tests.
std::string FormatLogLine(const std::source_location& where, std::string_view message);

// The syslog priority of a message: err (3) for "TAG: ERROR ...", warning (4) for
// "TAG: WARNING ...", info (6) for every other, TAG being capital letters, digits or "_".
inline constexpr int kPriorityErr = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;
int LogPriority(std::string_view message);

// The whole line as the journal's stream reader takes it: "<N>file.cpp:LINE: message\n", N
// being `priority`, or LogPriority(message) when that is 0. Each further line of the message (a
// program's output after its error) is led by the same "<N>", since the reader takes every line as
// an entry of its own.
std::string FormatJournalLine(const std::source_location& where, std::string_view message,
                              int priority = 0);

template <typename... Args>
void LogWarningf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  LogLine(f.location, SafeFormat<Args...>(f.format, args...), kPriorityWarning);
}

// Replaces where log lines go (nullptr restores standard error). For tests: the sink receives
// each whole line under the log's lock. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

}  // namespace corvane
