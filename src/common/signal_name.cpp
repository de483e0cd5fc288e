/*
 * Maps a signal number to its lower-case name through a table indexed by the number, with a
 * numeric text for anything outside it.
 */
#include "common/signal_name.h"

#include <string_view>

namespace corvane {

std::string SignalName(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // The empty entry at index 0 lines the table up with the numbers, so 15 gives "terminated". The
  // table ends at 31; zero, negative numbers and 32 upwards give texts such as "signal 32".
  if (sig > 0 && static_cast<size_t>(sig) < std::size(kNames)) return std::string(kNames[sig]);
  return "signal " + std::to_string(sig);
}

}  // namespace corvane
