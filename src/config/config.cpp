#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/json_text.h"
#include "config/model_decoder.h"

namespace corvane::config {
namespace {

Error osError(int err) {
  char buf[256];
  return Error(strerror_r(err, buf, sizeof buf));  // the GNU form returns the text
}

// The whole file; the error is the operating system's message.
Result<std::string> readWholeFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return osError(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError(errno);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return osError(err);  // also a directory: open works, read gives EISDIR
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<ConfigPtr> Load(const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content)
    return Wrapf(content.error(), "failed to read config file {}: {}", path, content.error());
  Result<ConfigPtr> cfg = Decode(content.value());
  if (!cfg) return Wrapf(cfg.error(), "failed to parse config file {}: {}", path, cfg.error());
  return cfg;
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
  if (ParseIPNetwork(ip).ok() || !IsIP(ip)) return std::string(ip);
  IPAddress a = *ParseIPAddress(ip);
  const uint8_t* b = a.v6 ? a.bytes.data() + 12 : a.bytes.data();
  if (b[3] != 0) return std::string(ip);
  return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
}

}  // namespace corvane::config
