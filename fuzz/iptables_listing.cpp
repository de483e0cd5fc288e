// The iptables listing parser: any listing splits into rules or nothing, and every line number
// that MatchingLineNumbers gives is the number of a listed rule that matches.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "iptables/listing.h"

namespace {

// The first bool decides between a field that is absent and one that is present but perhaps empty,
// so Matches meets both nullopt and the empty string.
std::optional<std::string> field(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::iptables;
  FuzzedDataProvider in(data, size);
  RuleFields want;
  want.target = field(in);
  want.proto = field(in);
  want.source = field(in);
  want.destination = field(in);
  want.sourcePort = field(in);
  want.destinationPort = field(in);
  want.toDestination = field(in);
  want.comment = field(in);
  // Taken last, since it uses up every byte that the fields left.
  const std::string listing = in.ConsumeRemainingBytesAsString();

  std::set<std::string> matching;
  size_t start = 0;
  // With <= the empty piece after a closing newline is parsed too: for "a" and a newline the
  // pieces are [0,1) and [2,2), then start is 3 and the loop ends.
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (std::optional<ListedRule> rule =
            ParseListedRule(std::string_view(listing).substr(start, end - start))) {
      if (Matches(want, *rule)) matching.insert(rule->num);
    }
    start = end + 1;
  }
  // Checked one way: a number outside the set aborts, a matching rule that is left out does not.
  for (const std::string& num : MatchingLineNumbers(listing, want)) {
    if (!matching.count(num)) {
      std::fprintf(stderr, "line number %s is not a matching rule of the listing\n", num.c_str());
      std::abort();
    }
  }
  return 0;
}
