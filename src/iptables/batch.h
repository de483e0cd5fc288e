#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "iptables/rule.h"

namespace corvane::iptables {

// The rules a pass asks for in one chain of one packet-filter target, in the pass's order.
struct RuleBatch {
  int64_t pid = 0;    // 0: the host; otherwise the network namespace of this process
  std::string table;  // "filter" or "nat"
  std::string chain;
  std::vector<RuleStep> steps;
};

// The iptables-restore text that takes `chain` from the state that `listing` (its verbose
// listing with line numbers) shows to the state the per-rule operations would leave, step by
// step: "*TABLE", one "-I" or "-D" line a change (each naming the rule by its words, as the
// per-rule operations' commands do), "COMMIT". It names no chain with a ":" line (which would
// flush it). Empty when nothing changes; an error for a word that cannot be
// written on one line.
Result<std::string> BatchTransaction(const RuleBatch& batch, std::string_view listing);

// `word` as iptables-restore reads it back: bare when it holds nothing special, otherwise in
// double quotes with '"' and '\' escaped. An error for a word with a line break or a NUL.
Result<std::string> RestoreWord(std::string_view word);

}  // namespace corvane::iptables
