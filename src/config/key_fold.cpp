#include "config/key_fold.h"

#include <cstdint>

namespace corvane::config {
namespace {

char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The ASCII letter (upper case) that the UTF-8 sequence at key[i] folds to, or 0 when it
// folds to none; `len` receives the sequence's length.
char foldedNonASCII(std::string_view key, size_t i, size_t& len) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(key[i + k]); };
  if (i + 2 < key.size() && byte(0) == 0xE2 && byte(1) == 0x84 && byte(2) == 0xAA) {
    len = 3;  // U+212A KELVIN SIGN
    return 'K';
  }
  if (i + 1 < key.size() && byte(0) == 0xC5 && byte(1) == 0xBF) {
    len = 2;  // U+017F LATIN SMALL LETTER LONG S
    return 'S';
  }
  len = 1;
  return 0;
}

}  // namespace

bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char got;
    if (static_cast<uint8_t>(key[i]) < 0x80) {
      got = upperASCII(key[i]);
      ++i;
    } else {
      size_t len;
      got = foldedNonASCII(key, i, len);
      if (got == 0) return false;
      i += len;
    }
    if (got != upperASCII(want)) return false;
  }
  return i == key.size();
}

}  // namespace corvane::config
