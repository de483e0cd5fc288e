#include "common/secure_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace corvane {
namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one lookup

struct Folder {
  Fd fd;
  struct stat st {};
  std::string path;
};

// The names of `path` in order. A trailing "/" leaves a last "." so that the name before it
// must still be a folder.
std::vector<std::string> namesOf(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!path.empty() && path.back() == '/') names.emplace_back(".");
  return names;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::optional<std::string> badFolder(const Folder& f) {
  if (!trustedOwner(f.st.st_uid)) {
    return fmt::format(
        "refused: directory {} is owned by uid {}, and only a file whose directories are all "
        "owned by root or by the daemon's user (uid {}) is read",
        f.path, f.st.st_uid, ::geteuid());
  }
  if ((f.st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (f.st.st_mode & S_ISVTX) == 0) {
    return fmt::format(
        "refused: directory {} is writable by {} (mode {:04o}) without the sticky bit, and only a "
        "file whose directories only their owner can write, or sticky ones, is read",
        f.path, (f.st.st_mode & S_IWOTH) ? "every user" : "its group", f.st.st_mode & 07777);
  }
  return std::nullopt;
}

std::optional<PathFailure> enter(Folder f, std::vector<Folder>& folders) {
  if (std::optional<std::string> bad = badFolder(f)) return PathFailure{0, std::move(*bad)};
  folders.push_back(std::move(f));
  return std::nullopt;
}

// The target of the link opened as `fd` (O_PATH | O_NOFOLLOW), or nothing with errno set.
std::optional<std::string> linkTarget(int fd) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return std::nullopt;
  if (static_cast<size_t>(n) >= target.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

std::optional<PathFailure> WalkSecurePath(const std::string& path, WalkedPath& out) {
  if (path.empty()) return PathFailure{ENOENT, {}};
  if (path.find('\0') != std::string::npos) return PathFailure{EINVAL, {}};

  std::deque<std::string> names;
  if (path.front() != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return PathFailure{errno, {}};
    cwd.resize(cwd.find('\0'));
    for (std::string& n : namesOf(cwd)) names.push_back(std::move(n));
  }
  for (std::string& n : namesOf(path)) names.push_back(std::move(n));

  std::vector<Folder> folders;
  {
    Folder root{Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd.valid() || ::fstat(root.fd.get(), &root.st) != 0) return PathFailure{errno, {}};
    if (std::optional<PathFailure> bad = enter(std::move(root), folders)) return bad;
  }
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // The folder before is held open and was checked: go back to it, as realpath does.
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const Folder& here = folders.back();
    Fd fd(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return PathFailure{errno, {}};
    std::string at = joined(here.path, name);

    if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid)) {
        return PathFailure{
            0, fmt::format("refused: symbolic link {} is owned by uid {}, and only a link owned by "
                           "root or by the daemon's user (uid {}) is followed",
                           at, st.st_uid, ::geteuid())};
      }
      if (++links > kMaxLinks) return PathFailure{ELOOP, {}};
      std::optional<std::string> target = linkTarget(fd.get());
      if (!target) return PathFailure{errno, {}};
      if (target->empty()) return PathFailure{ENOENT, {}};  // as the kernel treats one
      if (target->front() == '/') folders.resize(1);
      std::vector<std::string> more = namesOf(*target);
      names.insert(names.begin(), more.begin(), more.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (std::optional<PathFailure> bad = enter(Folder{std::move(fd), st, at}, folders)) {
        return bad;
      }
      continue;
    }
    if (!names.empty()) return PathFailure{ENOTDIR, {}};
    Folder& last = folders.back();
    out.folder = std::move(last.fd);
    out.folderSt = last.st;
    out.folderPath = std::move(last.path);
    out.name = std::move(name);
    out.st = st;
    out.resolved = std::move(at);
    return std::nullopt;
  }
  return PathFailure{EISDIR, {}};
}

}  // namespace corvane
