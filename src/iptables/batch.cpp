// The per-rule operations, played on a copy of a chain's listing instead of the chain, so that
// one iptables-restore transaction can make the same changes in the same order.

#include "iptables/batch.h"

#include "iptables/chain_model.h"

namespace corvane::iptables {
namespace {

bool plainWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'' || c == '#') return false;
  }
  return true;
}

}  // namespace

Result<std::string> RestoreWord(std::string_view word) {
  for (char c : word) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return Errorf("cannot write \"{}\" in an iptables-restore line", word);
    }
  }
  if (plainWord(word)) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<std::string> BatchTransaction(const RuleBatch& batch, std::string_view listing) {
  ChainModel chain(listing);
  std::string lines;
  for (const RuleStep& step : batch.steps) {
    for (const Change& c : chain.Play(step)) {
      lines += (c.kind == Change::Kind::kInsert ? "-I " : "-D ") + batch.chain;
      for (const std::string& w : c.spec) {
        Result<std::string> word = RestoreWord(w);
        if (!word.ok()) return word.error();
        lines += " " + word.value();
      }
      lines += "\n";
    }
  }
  if (lines.empty()) return std::string();
  return "*" + batch.table + "\n" + lines + "COMMIT\n";
}

}  // namespace corvane::iptables
