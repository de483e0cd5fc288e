#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fd.h"

namespace corvane {
namespace {

constexpr size_t kChunkSize = 64 * 1024;

std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

}  // namespace

std::string ReadFailure::Reason(FirstLetter first) const {
  if (err != 0) return ErrnoText(err, first);
  std::string text = first == FirstLetter::kLower ? "not" : "Not";
  text += " a regular file (";
  text += kind;
  text += ")";
  return text;
}

std::optional<ReadFailure> ReadFileChunks(const std::string& path,
                                          const std::function<void(std::string_view)>& onChunk) {
  if (path.find('\0') != std::string::npos) return ReadFailure{"open", EINVAL, {}};
  Fd fd;
  do {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return ReadFailure{"open", errno, {}};

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFailure{"read", errno, {}};
  if (S_ISDIR(st.st_mode)) return ReadFailure{"read", EISDIR, {}};
  if (!S_ISREG(st.st_mode)) return ReadFailure{"read", 0, kindOf(st.st_mode)};

  std::vector<char> buf(kChunkSize);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure{"read", errno, {}};
    }
    if (n == 0) return std::nullopt;
    onChunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

std::optional<ReadFailure> ReadWholeFile(const std::string& path, std::string& content) {
  content.clear();
  return ReadFileChunks(path, [&content](std::string_view chunk) { content.append(chunk); });
}

}  // namespace corvane
