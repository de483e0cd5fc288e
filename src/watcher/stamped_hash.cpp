#include "watcher/stamped_hash.h"

#include <sys/stat.h>

#include <utility>

namespace corvane::watcher {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Identity, owner and mode alone.
PathStat ownerOf(const struct stat& st) {
  return PathStat{.device = st.st_dev,
                  .inode = st.st_ino,
                  .owner = st.st_uid,
                  .group = st.st_gid,
                  .mode = st.st_mode};
}

PathStat fromStat(const struct stat& st) {
  PathStat out = ownerOf(st);
  out.size = st.st_size;
  out.mtime = st.st_mtim;
  out.ctime = st.st_ctim;
  return out;
}

}  // namespace

bool PathStat::operator==(const PathStat& other) const {
  return device == other.device && inode == other.inode && owner == other.owner &&
         group == other.group && mode == other.mode && size == other.size &&
         sameTime(mtime, other.mtime) && sameTime(ctime, other.ctime);
}

std::optional<std::vector<PathStat>> StatPath(const std::string& path) {
  std::vector<PathStat> out;
  struct stat st {};
  // Every prefix that ends before a '/', then the whole path: the folders' and links' owner
  // and mode count for the load's checks as much as the file's.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (lstat(path.substr(0, slash).c_str(), &st) != 0) return std::nullopt;
    out.push_back(ownerOf(st));
  }
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  out.push_back(ownerOf(st));
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  out.push_back(fromStat(st));
  return out;
}

StampedHash::StampedHash(Hash hash, Stat stat) : hash_(std::move(hash)), stat_(std::move(stat)) {}

Result<std::string> StampedHash::Digest(const std::string& path) {
  // Stat before hashing: a write that lands during the hash then changes the stats that the
  // next call compares with, and that call hashes again.
  std::optional<std::vector<PathStat>> stats = stat_(path);
  if (stats && lastStats_ && *stats == *lastStats_) return lastDigest_;
  Result<std::string> digest = hash_(path);
  if (!digest.ok()) {
    lastStats_.reset();
    return digest;
  }
  lastStats_ = std::move(stats);
  lastDigest_ = digest.value();
  return digest;
}

}  // namespace corvane::watcher
