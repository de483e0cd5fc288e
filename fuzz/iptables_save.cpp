// The iptables-save reader: any text reads into tables or nothing, any words into a rule, and
// the words of a line as iptables-save quotes them read back as they were.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "iptables/saved.h"

namespace {

// A word as iptables-save writes it: in double quotes, with '"' and '\' escaped, when it is
// empty or holds a blank, a quote or a backslash.
std::string quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::iptables;
  FuzzedDataProvider in(data, size);
  std::vector<std::string> words;
  std::string line;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 8); n > 0; --n) {
    std::string word = in.ConsumeRandomLengthString(16);
    if (word.find('\n') != std::string::npos) continue;  // no line holds one
    line += (line.empty() ? "" : " ") + quoted(word);
    words.push_back(word);
  }
  if (SavedWords(line) != words) {
    std::fprintf(stderr, "the words of a quoted line do not read back: %s\n", line.c_str());
    std::abort();
  }
  const std::string listing = in.ConsumeRemainingBytesAsString();
  (void)SavedRule(words);
  (void)ParseSave(listing);
  return 0;
}
