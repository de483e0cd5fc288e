// The networks.json decoder and the key report: any bytes give a model or an error, and
// notes, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/key_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::config::Decode(text);
  (void)corvane::config::ReportKeys(text);
  return 0;
}
