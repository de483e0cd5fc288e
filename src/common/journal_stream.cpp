/*
 * Decides whether standard error is still the stream named in JOURNAL_STREAM, by comparing the
 * device and inode there with those fstat reports for descriptor 2. A missing variable, malformed
 * text or failed fstat counts as no.
 */
#include "common/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace corvane {
namespace {

// A whole decimal number, nothing before or after it.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that is no digit, so the end must be checked too:
  // "1234567:" parses as a number but is refused.
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool NamesStream(std::string_view value, dev_t device, ino_t inode) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  if (!parseDecimal(value.substr(0, colon), dev) || !parseDecimal(value.substr(colon + 1), ino)) {
    return false;
  }
  return dev == static_cast<unsigned long long>(device) &&
         ino == static_cast<unsigned long long>(inode);
}

bool StderrIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return NamesStream(value, st.st_dev, st.st_ino);
}

}  // namespace corvane
