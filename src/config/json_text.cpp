/*
 * Screens and repairs JSON text with plain byte scans, building no parse tree. The framing check
 * only reports a Status, while the rewrite returns a new string and cannot fail. Neither keeps
 * state between calls, and the rewrite copies a leading byte-order mark and NUL bytes unchanged,
 * so it hides nothing that the check looks for.
 */
#include "config/json_text.h"

#include <cstdint>
#include <optional>

namespace corvane::config {
namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// Where a byte stands, in the reader's terms: line and column counted from 1.
std::string positionOf(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// The length of the well-formed UTF-8 sequence at text[i] (Unicode table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  size_t len;
  uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // The narrowed bounds reject E0 80 80, an overlong U+0000, and ED A0 80, the surrogate U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a cut sequence.
  if (i + len > text.size()) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The code unit of the escape "\uXXXX" at text[i], if there is one.
std::optional<uint16_t> unicodeEscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  uint16_t value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = text[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<uint16_t>(value << 4 | digit);
  }
  return value;
}

bool isHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

Status checkJsonFraming(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Errorf("parse error at line 1, column 1: byte-order mark before the value");
  }
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Errorf("parse error at {}: NUL byte", positionOf(text, nul));
  }
  return Status();
}

std::string replaceInvalidStringText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    // Only unescaped quotes get here, because the escape branch consumes \" as a pair.
    if (c == '"') {
      inString = !inString;
      out += c;
      ++i;
    } else if (!inString) {
      out += c;
      ++i;
    } else if (c == '\\') {
      if (std::optional<uint16_t> unit = unicodeEscapeAt(text, i)) {
        // Near the end of the text this is simply empty, as unicodeEscapeAt checks the bounds
        // itself.
        std::optional<uint16_t> next = unicodeEscapeAt(text, i + 6);
        if (isHighSurrogate(*unit) && next && isLowSurrogate(*next)) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out.append(isHighSurrogate(*unit) || isLowSurrogate(*unit) ? kReplacementEscape
                                                                     : text.substr(i, 6));
          i += 6;
        }
      } else {
        out.append(text.substr(i, 2));  // any other escape; the reader judges it
        // A lone backslash at the end moves i past the size; substr clips the copy and the loop
        // ends.
        i += 2;
      }
    } else if (size_t len = utf8SequenceLength(text, i); len == 0) {
      out.append(kReplacementUTF8);
      // Advancing one byte lets the scan resynchronise: E2 84 before a closing quote gives two
      // replacements, and the quote still ends the string.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace corvane::config
