#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::watcher {

// What stat shows of one path: identity, owner and mode, and for the file itself also size and
// times. Any write, rename, chmod or chown of the file changes at least one of them.
struct PathStat {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const PathStat& other) const;
};

// The stats of `path`: the identity, owner and mode of each folder on the way and of the path
// itself without following links (what the load's checks look at; a folder's times move with
// every file made beside ours), then all of the file the path names. Nothing when any of them
// cannot be stat'ed.
std::optional<std::vector<PathStat>> StatPath(const std::string& path);

// The digest of a file, taken again only when the stats of its path changed since the last
// digest; otherwise the last digest is returned without reading the file.
//
// The trade-off: a rewrite that keeps the same inode and size and lands within one tick of
// the file system's clock is not seen. With nanosecond mtime and ctime (ext4, xfs, btrfs,
// tmpfs) that takes two writes within the same clock tick, a few milliseconds at most, and
// the next write after them is seen; on a file system with coarse times (FAT: 2 s) the window
// is wider. A tool that writes and then sets the old mtime back still changes ctime, which no
// tool can set. Links outside the path's own folders (a link pointing through other links)
// are followed only at the end, by the stat of the file itself.
class StampedHash {
 public:
  using Hash = std::function<Result<std::string>(const std::string& path)>;
  using Stat = std::function<std::optional<std::vector<PathStat>>(const std::string& path)>;

  explicit StampedHash(Hash hash, Stat stat = StatPath);

  // The digest of `path`, or the hash's error. A failed hash forgets the stats, so the next
  // call hashes again.
  Result<std::string> Digest(const std::string& path);

 private:
  Hash hash_;
  Stat stat_;
  std::optional<std::vector<PathStat>> lastStats_;
  std::string lastDigest_;
};

}  // namespace corvane::watcher
