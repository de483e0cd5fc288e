#pragma once

#include <string>

#include "common/error.h"

namespace corvane::watcher {

// The MD5 digest of the whole file at `path` as 32 lower-case hexadecimal digits. The file is
// read in chunks, so its size is not bounded by memory. The file, its folders and its links
// must pass the load's owner and mode checks (ReadLimits::strictOwnership). On a read failure
// the error is "failed to read file <path>: <the system's reason or the refusal>".
Result<std::string> hashFile(const std::string& path);

}  // namespace corvane::watcher
