/*
 * Reads regular files piece by piece, optionally under limits on size and ownership, and words the
 * reason when a read is refused or fails. The public readers all lead to readChunks, which opens
 * the file, checks the opened descriptor and only then hands out data. Under strict ownership the
 * path is walked first and the file is opened relative to the folder that the walk left open. A
 * failure can still come after some chunks were delivered, so a caller that takes chunks must be
 * ready to drop them; ReadWholeFile does so by clearing its string.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fd.h"
#include "common/secure_path.h"

namespace corvane {
namespace {

// The most that one call of onChunk receives.
constexpr size_t kChunkSize = 64 * 1024;

// The views point at string literals, so they stay valid in a ReadFailure after the read has
// returned.
std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

// Why the opened file fails `limits`, or nothing. `walked` is the path's walk under
// strictOwnership.
std::optional<std::string> failedLimits(const struct stat& st, const ReadLimits& limits,
                                        const WalkedPath* walked) {
  // Null for a plain read, which skips the ownership checks but not the size check below.
  if (walked != nullptr) {
    uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self) {
      return fmt::format(
          "refused: owned by uid {}, and only a file owned by root or by the daemon's user (uid "
          "{}) is read",
          st.st_uid, self);
    }
    // Mode 0664 has the group's write bit and gives "its group"; 0666 has both bits and gives
    // "every user".
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return fmt::format(
          "refused: writable by {} (mode {:04o}), and only a file that no one but its owner "
          "can write is read",
          (st.st_mode & S_IWOTH) ? "every user" : "its group", st.st_mode & 07777);
    }
    // In a sticky folder that others may write, they may also have made a hard link there to
    // any file of root's on the same file system.
    mode_t folderMode = walked->folderSt.st_mode;
    if ((folderMode & (S_IWGRP | S_IWOTH)) != 0 && st.st_nlink > 1) {
      return fmt::format(
          "refused: {} has {} hard links and its directory {} is writable by {}, and only a "
          "file with one link is read from such a directory",
          walked->resolved, st.st_nlink, walked->folderPath,
          (folderMode & S_IWOTH) ? "every user" : "its group");
    }
  }
  // Refuses by the reported size before anything is read. A file that reports size 0 and still has
  // content, as many under /proc do, passes here and is caught by the running total in readChunks.
  if (limits.maxBytes > 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) > limits.maxBytes) {
    return fmt::format("refused: {} bytes, more than the limit of {}", st.st_size,
                       FormatByteSize(limits.maxBytes));
  }
  return std::nullopt;
}

std::optional<ReadFailure> readChunks(const std::string& path,
                                      const std::function<void(std::string_view)>& onChunk,
                                      const ReadLimits& limits) {
  // c_str() would end at the NUL, and a shorter path than the one given would be opened.
  if (path.find('\0') != std::string::npos) return ReadFailure{"open", EINVAL, {}, {}};
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // Stays empty for a plain read. Otherwise it holds the open folder for openat and the facts that
  // failedLimits checks.
  std::optional<WalkedPath> walked;
  Fd fd;
  if (limits.strictOwnership) {
    walked.emplace();
    // A nonzero err is the system's error, reported at "open" except for a directory; with err 0
    // the walk refused the path and its detail says why.
    if (std::optional<PathFailure> failed = WalkSecurePath(path, *walked)) {
      if (failed->err == EISDIR) return ReadFailure{"read", EISDIR, {}, {}};
      if (failed->err != 0) return ReadFailure{"open", failed->err, {}, {}};
      return ReadFailure{"read", 0, {}, std::move(failed->detail)};
    }
    // Refused unopened: opening a device can have effects of its own.
    if (!S_ISREG(walked->st.st_mode)) return ReadFailure{"read", 0, kindOf(walked->st.st_mode), {}};
    // The name that was checked, in the folder that was checked: no link is followed now, and
    // what it names is checked again below, on the opened file.
    do {
      fd.reset(::openat(walked->folder.get(), walked->name.c_str(), kFlags | O_NOFOLLOW));
    } while (!fd.valid() && errno == EINTR);
  } else {
    do {
      fd.reset(::open(path.c_str(), kFlags));
    } while (!fd.valid() && errno == EINTR);
  }
  if (!fd.valid()) return ReadFailure{"open", errno, {}, {}};

  // Asked of the descriptor and not of the path, so the file that is checked is the one that is
  // read, even if the name is given to another file meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFailure{"read", errno, {}, {}};
  if (S_ISDIR(st.st_mode)) return ReadFailure{"read", EISDIR, {}, {}};
  if (!S_ISREG(st.st_mode)) return ReadFailure{"read", 0, kindOf(st.st_mode), {}};
  if (std::optional<std::string> failed = failedLimits(st, limits, walked ? &*walked : nullptr)) {
    return ReadFailure{"read", 0, {}, std::move(*failed)};
  }

  std::vector<char> buf(kChunkSize);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure{"read", errno, {}, {}};
    }
    if (n == 0) return std::nullopt;
    // Counted before the chunk is handed on, so the chunk that crosses the limit is not delivered,
    // though earlier ones were. With a limit of 100, a file of 100 bytes passes and one of 101
    // fails.
    total += static_cast<size_t>(n);
    if (limits.maxBytes > 0 && total > limits.maxBytes) {  // it grew while being read
      return ReadFailure{
          "read",
          0,
          {},
          fmt::format("refused: more than the limit of {}", FormatByteSize(limits.maxBytes))};
    }
    // The view is good only during the call, because the next read overwrites the buffer.
    onChunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

}  // namespace

// Uses a larger unit only when it divides evenly: 1572864 gives "1536 KiB" and 1536 gives "1536
// bytes".
std::string FormatByteSize(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// Tries err, then detail, then kind. A detail is returned as written, whatever `first` asks for.
std::string ReadFailure::Reason(FirstLetter first) const {
  if (err != 0) return ErrnoText(err, first);
  if (!detail.empty()) return detail;
  std::string text = first == FirstLetter::kLower ? "not" : "Not";
  text += " a regular file (";
  text += kind;
  text += ")";
  return text;
}

std::optional<ReadFailure> ReadFileChunks(const std::string& path,
                                          const std::function<void(std::string_view)>& onChunk) {
  return readChunks(path, onChunk, ReadLimits{});
}

std::optional<ReadFailure> ReadFileChunks(const std::string& path,
                                          const std::function<void(std::string_view)>& onChunk,
                                          const ReadLimits& limits) {
  return readChunks(path, onChunk, limits);
}

std::optional<ReadFailure> ReadWholeFile(const std::string& path, std::string& content) {
  return ReadWholeFile(path, content, ReadLimits{});
}

std::optional<ReadFailure> ReadWholeFile(const std::string& path, std::string& content,
                                         const ReadLimits& limits) {
  content.clear();
  std::optional<ReadFailure> failed = readChunks(
      path, [&content](std::string_view chunk) { content.append(chunk); }, limits);
  // Drops what was collected before the failure, so a caller never sees part of a file.
  if (failed) content.clear();
  return failed;
}

}  // namespace corvane
