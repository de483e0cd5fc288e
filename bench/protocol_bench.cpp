// Comparing a listed rule with a wanted one: the words after the addresses must not each cost a
// read of /etc/protocols. "lookups" counts the reads per comparison.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "iptables/listing.h"

namespace {

void BM_ExactMatch_RuleWithState(benchmark::State& state) {
  auto rule = corvane::iptables::ParseListedRule(
      "3        0     0 ACCEPT     0    --  *      *       10.0.0.1             10.0.0.9        "
      "     ctstate NEW /* web */");
  corvane::iptables::RuleFields want;
  want.target = "ACCEPT";
  want.source = "10.0.0.1";
  want.destination = "10.0.0.9";
  want.comment = "web";
  want.exact = true;
  want.otherMatches = {"ctstate", "NEW"};
  long lookups = 0;
  corvane::iptables::ProtocolLookup counted = [&lookups](const std::string& name) {
    ++lookups;
    return corvane::iptables::SystemProtocolLookup(name);
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::iptables::Matches(want, *rule, counted));
  }
  state.counters["lookups"] =
      benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ExactMatch_RuleWithState);

// What each word looked up used to cost: one read of the system's protocol table.
void BM_SystemProtocolLookup(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::iptables::SystemProtocolLookup("ctstate"));
  }
}
BENCHMARK(BM_SystemProtocolLookup);

}  // namespace
