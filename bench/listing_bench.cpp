// Finding older copies of a rule: one listing of the chain per inserted rule.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "iptables/listing.h"

namespace {

std::string listingWith(int rules) {
  std::string out =
      "Chain FORWARD (policy DROP)\n"
      "num  target     prot opt source               destination\n";
  for (int i = 1; i <= rules; ++i) {
    // Ports repeat every 100 rules, but sources do not within the 1000 rules used here.
    out += fmt::format(
        "{:<4} ACCEPT     6    --  10.0.{}.{:<14} 10.1.0.9             tcp dpt:{} /* svc{} */\n", i,
        i / 256 % 256, i % 256, 1000 + i % 100, i);
  }
  return out;
}

// The wanted fields fit rule 7 alone at both sizes: rule 107 shares port 1007 but its source is
// 10.0.0.107. The listing gives TCP by its protocol number, 6.
void BM_MatchingLineNumbers(benchmark::State& state) {
  std::string listing = listingWith(static_cast<int>(state.range(0)));
  corvane::iptables::RuleFields want;
  want.proto = "tcp";
  want.source = "10.0.0.7";
  want.destination = "10.1.0.9";
  want.sourcePort = "";
  want.destinationPort = "1007";
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::iptables::MatchingLineNumbers(listing, want));
  }
  // An item is one listed rule, so a long chain's rate compares with a short one's.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchingLineNumbers)->Arg(10)->Arg(1000);

}  // namespace
