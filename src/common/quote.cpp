#include "common/quote.h"

#include <fmt/format.h>

namespace corvane {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Appends `text` with its control characters escaped: C escapes (\n, \t, ...), \xNN for other
// control bytes and for bytes that are not UTF-8, \u00NN for the C1 controls (U+0080 to U+009F,
// which some terminals obey). `quoted` also escapes '"' and '\\'; `keepLines` leaves '\n' and
// '\t' as they are.
void appendEscaped(std::string& out, std::string_view text, bool quoted, bool keepLines) {
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    size_t n = utf8Length(text);
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[1]));
      text.remove_prefix(2);
      continue;
    }
    if (n > 1) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    text.remove_prefix(1);
    if (keepLines && (c == '\n' || c == '\t')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, /*quoted=*/true, /*keepLines=*/false);
  out += "\"";
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, /*quoted=*/false, /*keepLines=*/false);
  return out;
}

std::string EscapeControlsKeepingLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, /*quoted=*/false, /*keepLines=*/true);
  return out;
}

}  // namespace corvane
