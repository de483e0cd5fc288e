// Planning a pass's rules without running iptables: the batch transaction and the own chain's
// rewrite, over an empty chain (the first pass) and over the chain they leave (the converged
// repeat). Both are meant to grow linearly with the rules. The own chain's cases include
// reading the table's iptables-save listing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "iptables/batch.h"
#include "iptables/own_chain.h"

namespace {

using corvane::iptables::ForwardAcceptRule;
using corvane::iptables::RuleStep;

const std::string kHeader =
    "num   pkts bytes target     prot opt in     out     source               destination\n";

std::string sourceOf(int i) {
  return fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256);
}

std::vector<RuleStep> policies(int n) {
  std::vector<RuleStep> steps{corvane::iptables::StatefulRule{"FORWARD"}};
  for (int i = 0; i < n; ++i) {
    steps.push_back(ForwardAcceptRule{"FORWARD", "tcp", sourceOf(i), "172.30.0.9", "",
                                      std::to_string(1000 + i % 50000), fmt::format("p{}", i)});
  }
  return steps;
}

// The verbose listing of a chain that holds `steps` in order, as iptables prints it.
std::string listingOf(const std::string& chain, const std::vector<RuleStep>& steps) {
  std::string out = "Chain " + chain + " (policy ACCEPT 0 packets, 0 bytes)\n" + kHeader;
  int n = 1;
  for (const RuleStep& step : steps) {
    if (const auto* r = std::get_if<ForwardAcceptRule>(&step)) {
      out += fmt::format(
          "{:<5}    0     0 ACCEPT     6    --  *      *       {:<20} {:<20} tcp dpt:{} /* {} */\n",
          n++, r->source, r->destination, r->destinationPort, r->comment);
    } else {
      out += fmt::format(
          "{:<5}    0     0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0    "
          "        state RELATED,ESTABLISHED\n",
          n++);
    }
  }
  return out;
}

// The iptables-save listing of a filter table whose FORWARD jumps to the own chain (when
// `jump`) and whose own chain holds `steps` in order (none: no own chain), in parts past
// kOwnChainPartRules, as the daemon writes it.
std::string savedOf(bool jump, const std::vector<RuleStep>* steps) {
  using corvane::iptables::kOwnChainPartRules;
  using corvane::iptables::OwnChainPartName;
  std::string own = corvane::iptables::kOwnForwardChain;
  std::string out = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  size_t n = steps ? steps->size() : 0;
  size_t parts = n > kOwnChainPartRules ? (n + kOwnChainPartRules - 1) / kOwnChainPartRules : 0;
  if (steps) out += ":" + own + " - [0:0]\n";
  for (size_t p = 1; p <= parts; ++p) out += fmt::format(":{} - [0:0]\n", OwnChainPartName(own, p));
  if (jump) out += "-A FORWARD -j " + own + "\n";
  for (size_t p = 1; p <= parts; ++p)
    out += fmt::format("-A {} -j {}\n", own, OwnChainPartName(own, p));
  for (size_t i = 0; i < n; ++i) {
    std::string in = parts == 0 ? own : OwnChainPartName(own, i / kOwnChainPartRules + 1);
    if (const auto* r = std::get_if<ForwardAcceptRule>(&(*steps)[i])) {
      out += fmt::format(
          "-A {} -s {}/32 -d {}/32 -p tcp -m tcp --dport {} -m comment --comment {} -j ACCEPT\n",
          in, r->source, r->destination, r->destinationPort, r->comment);
    } else {
      out += "-A " + in + " -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    }
  }
  return out + "COMMIT\n";
}

// The batch path puts each rule at the top, so the chain it leaves lists them last first.
std::vector<RuleStep> reversed(std::vector<RuleStep> steps) {
  return std::vector<RuleStep>(steps.rbegin(), steps.rend());
}

void BM_BatchFirstPass(benchmark::State& state) {
  corvane::iptables::RuleBatch batch{0, "filter", "FORWARD", policies(int(state.range(0)))};
  std::string listing = listingOf("FORWARD", {});
  for (auto _ : state) {
    auto text = corvane::iptables::BatchTransaction(batch, listing);
    if (!text.ok() || text.value().empty()) state.SkipWithError("no transaction");
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
}

void BM_BatchConverged(benchmark::State& state) {
  corvane::iptables::RuleBatch batch{0, "filter", "FORWARD", policies(int(state.range(0)))};
  std::string listing = listingOf("FORWARD", reversed(batch.steps));
  for (auto _ : state) {
    auto text = corvane::iptables::BatchTransaction(batch, listing);
    if (!text.ok() || !text.value().empty()) state.SkipWithError("a converged chain was changed");
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
}

void BM_OwnChainFirstPass(benchmark::State& state) {
  corvane::iptables::OwnChain chain{0, "filter", "FORWARD", corvane::iptables::kOwnForwardChain,
                                    policies(int(state.range(0)))};
  std::string saved = savedOf(false, nullptr);
  for (auto _ : state) {
    auto on = corvane::iptables::OwnChainStateOf(corvane::iptables::ParseSave(saved), "filter",
                                                 "FORWARD", chain.name);
    auto text = corvane::iptables::OwnChainTransaction(chain, on);
    if (!text.ok() || text.value().empty()) state.SkipWithError("no transaction");
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
}

void BM_OwnChainConverged(benchmark::State& state) {
  corvane::iptables::OwnChain chain{0, "filter", "FORWARD", corvane::iptables::kOwnForwardChain,
                                    policies(int(state.range(0)))};
  std::string saved = savedOf(true, &chain.rules);
  for (auto _ : state) {
    auto on = corvane::iptables::OwnChainStateOf(corvane::iptables::ParseSave(saved), "filter",
                                                 "FORWARD", chain.name);
    auto text = corvane::iptables::OwnChainTransaction(chain, on);
    if (!text.ok() || !text.value().empty()) state.SkipWithError("a converged chain was changed");
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
}

#define CASES RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity()
BENCHMARK(BM_BatchFirstPass)->CASES;
BENCHMARK(BM_BatchConverged)->CASES;
BENCHMARK(BM_OwnChainFirstPass)->CASES;
BENCHMARK(BM_OwnChainConverged)->CASES;

}  // namespace
