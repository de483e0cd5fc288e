#include "config/config.h"

#include "common/read_file.h"
#include "config/json_text.h"
#include "config/key_report.h"
#include "config/model_decoder.h"

namespace corvane::config {

Result<ConfigPtr> Load(const std::string& path) {
  Result<NotedConfig> loaded = LoadNoted(path);
  if (!loaded) return loaded.error();
  return std::move(loaded).value().model;
}

Result<NotedConfig> LoadNoted(const std::string& path) {
  std::string content;
  if (std::optional<ReadFailure> failed = ReadWholeFile(
          path, content, ReadLimits{.maxBytes = kMaxConfigBytes, .strictOwnership = true})) {
    Error reason(failed->Reason());
    return Wrapf(reason, "failed to read config file {}: {}", path, reason);
  }
  Result<ConfigPtr> cfg = Decode(content);
  if (!cfg) return Wrapf(cfg.error(), "failed to parse config file {}: {}", path, cfg.error());
  return NotedConfig{cfg.value(), ReportKeys(replaceInvalidStringText(content))};
}

Result<ConfigPtr> Decode(std::string_view json) {
  if (Status framing = checkJsonFraming(json); !framing) return framing.error();
  auto model = std::make_shared<NetworksConfig>();
  if (Status decoded = decodeModel(replaceInvalidStringText(json), *model); !decoded) {
    return decoded.error();  // the partly decoded model goes with it
  }
  return ConfigPtr(std::move(model));
}

Result<IPNetwork> NetworkConfig::ParseCIDR() const {
  Result<IPNetwork> net = ParseIPNetwork(Subnet);
  if (!net) return Wrapf(net.error(), "failed to parse subnet {}: {}", Subnet, net.error());
  return net;
}

bool IsIP(std::string_view s) {
  std::optional<IPAddress> a = ParseIPAddress(s);
  if (!a) return false;
  if (!a->v6) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kMapped), std::end(kMapped), a->bytes.begin());
}

std::string ToCIDR(std::string_view ip) {
  // A text with a "/" is a block already, or no address at all (no address holds a "/").
  if (ip.find('/') != std::string_view::npos || !IsIP(ip)) return std::string(ip);
  IPAddress a = *ParseIPAddress(ip);
  // IsIP admits only IPv4 and mapped addresses, so the IPv4 part of a 16-byte one is its last four
  // bytes: ::ffff:a01:200 gives 10.1.2.0.
  const uint8_t* b = a.v6 ? a.bytes.data() + 12 : a.bytes.data();
  if (b[3] != 0) return std::string(ip);
  return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
}

}  // namespace corvane::config
