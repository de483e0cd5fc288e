#include "common/netns.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/errno_text.h"

namespace corvane {

Result<bool> SystemNetworkNamespaces::SharesOwn(int64_t pid) const {
  struct stat own {};
  struct stat theirs {};
  if (::stat("/proc/self/ns/net", &own) != 0) {
    return Errorf("stat /proc/self/ns/net: {}", ErrnoText(errno, FirstLetter::kLower));
  }
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  if (pid <= 0 || ::stat(path.c_str(), &theirs) != 0) {
    return Errorf("stat {}: {}", path, ErrnoText(pid <= 0 ? ENOENT : errno, FirstLetter::kLower));
  }
  return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

}  // namespace corvane
