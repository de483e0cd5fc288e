#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/fd.h"

namespace corvane {

// Where a path led: the folder that holds its last name, held open, and that name.
struct WalkedPath {
  Fd folder;  // opened with O_PATH; every later open goes below it
  struct stat folderSt {};
  std::string folderPath;  // absolute, without links, "." or ".."
  std::string name;        // the last name in `folder`; never a link nor a folder
  struct stat st {};       // what `name` named during the walk, not followed
  std::string resolved;    // folderPath and name
};

// Why a walk stopped.
struct PathFailure {
  int err = 0;         // the errno of the step that failed, or 0 when `detail` says
  std::string detail;  // "refused: directory /x is ..."
};

// Resolves `path` as the kernel would, one name at a time from "/" (a relative path from the
// working directory, itself walked from "/"), opening each name with O_NOFOLLOW below the
// folder before it and reading each link itself, so that what is checked is what is reached:
// - every folder the walk passes through (also one that holds a link, or that a later ".."
//   leaves) must be owned by root or by the effective user, and be writable by no one else
//   unless it has the sticky bit: as sshd's StrictModes, whose check knows no sticky bit, but a
//   sticky folder such as /tmp lets no one rename or remove an entry of root's or ours, and the
//   entry itself is then checked;
// - every link must be owned by root or the effective user (a folder that others may write
//   lets them plant links, and a sticky one still does); its target is walked the same way, at
//   most 40 links in all.
// Gives the failure: the errno of a name that cannot be reached (ENOENT, ENOTDIR, EACCES,
// ELOOP), EISDIR when the path ends at a folder, or a detail; or nothing with `out` filled.
std::optional<PathFailure> WalkSecurePath(const std::string& path, WalkedPath& out);

}  // namespace corvane
