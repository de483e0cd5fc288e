#pragma once

#include <sys/types.h>

#include <string_view>

namespace corvane {

// systemd's service manager connects a unit's standard error to the journal and says so in
// JOURNAL_STREAM ("DEVICE:INODE" of that stream, both decimal). A process whose descriptor 2 was
// later pointed elsewhere (a pipe of its own, a file) sees other numbers, so only a match counts.

// True when `value` is "DEVICE:INODE" naming `device` and `inode`.
bool NamesStream(std::string_view value, dev_t device, ino_t inode);

// True when this process's standard error is the journal stream that JOURNAL_STREAM names.
bool StderrIsJournal();

}  // namespace corvane
