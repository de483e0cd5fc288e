/*
 * Percent-encodes the pieces of request URLs and tidies slash-separated paths. The public escapers
 * share one byte-wise encoder and differ in the punctuation they let through; only the query form
 * turns a space into "+". Path cleaning is separate and does not decode anything, so "%2E%2E"
 * passes through it as an ordinary segment. Joining glues the parts with slashes and leaves
 * doubled ones to the cleaner.
 */
#include "docker/url.h"

#include <vector>

namespace corvane::docker {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view text, std::string_view keep, bool spaceAsPlus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte from 0x80 up gives a table index of 0 to 15 after the shift: 0xC3
  // becomes "%C3", where a negative char would index before the table.
  for (unsigned char c : text) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path) { return escape(path, "$&+,/:;=@"); }

std::string EscapeSegment(std::string_view name) {
  // Dots are unreserved, so escape() would let these two names through unchanged.
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return escape(name, "$&+,:;=@");
}

std::string EscapeHost(std::string_view host) { return escape(host, "!$&'()*+,;=:[]<>\""); }

std::string QueryEscape(std::string_view text) { return escape(text, "", true); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // The bound includes path.size(): after a trailing "/" one last empty segment is read there and
  // skipped. The final segment sets pos to size + 1, which ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." must not be popped by the next one: "../../a" stays as it is, while
      // "a/../../b" pops "a", keeps the second ".." and gives "../b". In a rooted path a ".." with
      // nothing to pop is dropped.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);  // a relative path keeps the ".." it can't resolve
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one has at least its "/".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    // Skipping empty parts before adding the separator keeps {"", "certs"} relative; a "/" put in
    // for the empty part would make it "/certs".
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  // CleanPath would turn "" into ".", so the empty case is answered here.
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace corvane::docker
