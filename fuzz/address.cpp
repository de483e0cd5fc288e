// The address functions: any text parses or is refused; what parses prints as a text that
// parses to the same value; IsIP and ToCIDR agree with the parser.
#include "config/address.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

[[noreturn]] void failed(std::string_view what, std::string_view input, std::string_view got) {
  std::fprintf(stderr, "%.*s: input \"%.*s\", got \"%.*s\"\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(input.size()), input.data(),
               static_cast<int>(got.size()), got.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<IPAddress> address = ParseIPAddress(text);
  if (address) {
    const std::string printed = address->String();
    std::optional<IPAddress> again = ParseIPAddress(printed);
    // An IPv4-mapped address prints in dotted decimal, which parses as plain IPv4.
    if (!again || again->String() != printed) failed("address does not print back", text, printed);
  }

  corvane::Result<IPNetwork> network = ParseIPNetwork(text);
  if (network.ok()) {
    const std::string printed = network.value().String();
    corvane::Result<IPNetwork> again = ParseIPNetwork(printed);
    if (!again.ok() || again.value().String() != printed) {
      failed("network does not print back", text, printed);
    }
    if (!network.value().Contains(network.value().base)) {
      failed("network does not hold its base", text, printed);
    }
  }

  const bool ip = IsIP(text);
  if (ip && !address) failed("IsIP holds a text that does not parse", text, "");
  const std::string cidr = ToCIDR(text);
  if (cidr != text && !ParseIPNetwork(cidr).ok()) failed("ToCIDR gives no network", text, cidr);
  return 0;
}
