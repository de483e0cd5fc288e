#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errno_text.h"

namespace corvane {

// Why reading a file failed.
struct ReadFailure {
  // The call that failed as Go names it: "open", or "read" for everything after the open
  // (a path that names something other than a regular file fails at "read").
  std::string_view step;
  // The errno; EISDIR for a directory; 0 when the path names another kind of non-regular file.
  int err = 0;
  // For err 0, what the path names: "a named pipe", "a character device", ...
  std::string_view kind;
  // For err 0 and no kind: which of ReadLimits the file fails, in lower case.
  std::string detail;

  // "No such file or directory", "Is a directory", "Not a regular file (a named pipe)".
  std::string Reason(FirstLetter first = FirstLetter::kAsWritten) const;
};

// What a read demands of the file beyond being a regular one.
struct ReadLimits {
  size_t maxBytes = 0;  // 0: any size
  // Like sshd's StrictModes: the file must be owned by root or by the reading process's
  // effective user, and be writable by no one but its owner; else anyone who can write it
  // decides what the reader does. So must every folder and link on its path, which is walked
  // as WalkSecurePath tells (common/secure_path.h), and the file is opened in the folder that
  // was checked, following no link; a file in a sticky folder that others may write must have
  // one hard link.
  bool strictOwnership = false;
};

// Reads the regular file at `path` to its end, handing each chunk to `onChunk` in order. The
// open never blocks and only a regular file is read: a named pipe would block the open and a
// device such as /dev/zero never ends, so both are refused before the first read, and so is a
// directory. Gives the failure, or nothing when the whole file was read.
std::optional<ReadFailure> ReadFileChunks(const std::string& path,
                                          const std::function<void(std::string_view)>& onChunk);

// The same, with `limits` as ReadWholeFile checks them.
std::optional<ReadFailure> ReadFileChunks(const std::string& path,
                                          const std::function<void(std::string_view)>& onChunk,
                                          const ReadLimits& limits);

// The same, collecting the whole file in `content`.
std::optional<ReadFailure> ReadWholeFile(const std::string& path, std::string& content);

// ReadWholeFile with `limits`, checked on the opened file before and while it is read. A file
// that fails them fails at "read", with a detail that says what is wrong and what is wanted.
std::optional<ReadFailure> ReadWholeFile(const std::string& path, std::string& content,
                                         const ReadLimits& limits);

// "16 MiB", "512 KiB", "100 bytes": a limit in the unit it is a whole number of.
std::string FormatByteSize(size_t bytes);

}  // namespace corvane
