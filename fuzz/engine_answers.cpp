// The Engine's answers: any body decodes or fails with an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docker/answers.h"
#include "docker/json_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::docker;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)DecodeNetworkList(body);
  (void)DecodeNetworkCreate(body);
  (void)DecodeContainerInspect(body);
  (void)DecodeContainerList(body);
  (void)DecodeFirewallBackend(body);
  (void)DecodeErrorMessage(body);
  return 0;
}
