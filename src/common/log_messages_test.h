#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace corvane {

// The message of a log line: without its "date time file.cpp:N: " prefix and its newline.
inline std::string LogMessage(std::string_view line) {
  std::string_view msg = line.substr(line.find(": ", line.find(".cpp:")) + 2);
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  return std::string(msg);
}

// Sends the message of every log line to `lines` until SetLogSink(nullptr). For tests whose
// lines come from one thread at a time.
inline void CaptureLogMessages(std::vector<std::string>& lines) {
  SetLogSink([&lines](std::string_view line) { lines.push_back(LogMessage(line)); });
}

}  // namespace corvane
