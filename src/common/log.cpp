#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/journal_stream.h"

namespace corvane {
namespace {

struct LogState {
  // Decided once, at the first line: the descriptor's target does not change under the daemon.
  const bool journal = StderrIsJournal();
  std::mutex mu;
  LogSink sink;
};

// The one piece of global state: the log and its lock.
LogState& state() {
  static LogState* s = new LogState();  // never destroyed, so threads may log during exit
  return *s;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool isTagChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// True when `text` begins with the word `word`, followed by its end, a space or a colon.
bool beginsWithWord(std::string_view text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  if (text.size() == word.size()) return true;
  char next = text[word.size()];
  return next == ' ' || next == ':' || next == '\n';
}

}  // namespace

int LogPriority(std::string_view message) {
  size_t tag = 0;
  while (tag < message.size() && isTagChar(message[tag])) ++tag;
  if (tag == 0 || message.substr(tag, 2) != ": ") return kPriorityInfo;
  std::string_view rest = message.substr(tag + 2);
  if (beginsWithWord(rest, "ERROR")) return kPriorityErr;
  if (beginsWithWord(rest, "WARNING")) return kPriorityWarning;
  return kPriorityInfo;
}

std::string FormatJournalLine(const std::source_location& where, std::string_view message,
                              int priority) {
  const std::string lead = fmt::format("<{}>", priority != 0 ? priority : LogPriority(message));
  std::string body = fmt::format("{}:{}: {}", baseName(where.file_name()), where.line(), message);
  if (body.back() != '\n') body.push_back('\n');
  std::string line = lead;
  for (size_t i = 0; i < body.size(); ++i) {
    line.push_back(body[i]);
    if (body[i] == '\n' && i + 1 < body.size()) line += lead;
  }
  return line;
}

std::string FormatLogLine(const std::source_location& where, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line =
      fmt::format("{} {}:{}: {}", stamp, baseName(where.file_name()), where.line(), message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(const std::source_location& where, std::string_view message, int priority) {
  LogState& s = state();
  std::string line =
      s.journal ? FormatJournalLine(where, message, priority) : FormatLogLine(where, message);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.sink) {
    s.sink(line);
  } else {
    writeAll(STDERR_FILENO, line);  // a single write(2) for any line that fits the pipe
  }
}

LogSink SetLogSink(LogSink sink) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

}  // namespace corvane
