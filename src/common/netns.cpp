/*
 * Identifies a process's network namespace by the device and inode that stat reports for its
 * /proc/PID/ns/net entry, and compares those pairs to tell whether two processes share one.
 */
#include "common/netns.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/errno_text.h"

namespace corvane {
namespace {

Result<NamespaceId> namespaceAt(const std::string& path, bool valid) {
  struct stat st {};
  // A pid of zero or below skips stat and reports ENOENT, so -3 reads like a process that is gone.
  if (!valid || ::stat(path.c_str(), &st) != 0) {
    return Errorf("stat {}: {}", path, ErrnoText(valid ? errno : ENOENT, FirstLetter::kLower));
  }
  return NamespaceId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

Result<bool> SystemNetworkNamespaces::SharesOwn(int64_t pid) const {
  Result<NamespaceId> own = namespaceAt("/proc/self/ns/net", true);
  if (!own.ok()) return own.error();
  Result<NamespaceId> theirs = NamespaceOf(pid);
  if (!theirs.ok()) return theirs.error();
  return own.value() == theirs.value();
}

Result<NamespaceId> SystemNetworkNamespaces::NamespaceOf(int64_t pid) const {
  return namespaceAt("/proc/" + std::to_string(pid) + "/ns/net", pid > 0);
}

}  // namespace corvane
