#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace corvane {
namespace {

struct LogState {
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

}  // namespace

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

void LogLine(const std::source_location& where, std::string_view message) {
  std::string line = FormatLogLine(where, message);
  LogState& s = state();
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
