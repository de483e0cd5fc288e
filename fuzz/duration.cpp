// The duration syntax: any text parses or is refused, and what parses prints as a text that
// parses back to the same duration.
#include "common/duration.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::Result<corvane::Duration> d = corvane::ParseDuration(text);
  if (!d.ok()) return 0;
  const std::string printed = corvane::FormatDuration(d.value());
  corvane::Result<corvane::Duration> again = corvane::ParseDuration(printed);
  if (!again.ok() || again.value() != d.value()) {
    std::fprintf(stderr, "%lld ns prints as \"%s\", which does not parse back\n",
                 static_cast<long long>(d.value().count()), printed.c_str());
    std::abort();
  }
  return 0;
}
