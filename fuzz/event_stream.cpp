// The Engine's event stream: any bytes, in any pieces, are cut and decoded or refused with an
// error, never a crash; the splitter never holds more than its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::docker;
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the rest arrives in.
  const size_t piece = data[0] % 64 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  JsonObjectSplitter splitter(4096);
  for (size_t i = 0; i < stream.size(); i += piece) {
    std::vector<std::string> objects;
    const bool ok = splitter.Feed(stream.substr(i, piece), objects).ok();
    for (const std::string& object : objects) {
      if (object.size() > 4096) __builtin_trap();
      (void)DecodeEvent(object);
    }
    if (!ok) break;
  }
  return 0;
}
