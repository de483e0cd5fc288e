// The rules the daemon keeps: the stateful accept rule and forward accept rules on the host,
// DNAT rules in a container's namespace or on a host interface. A pass asks for the same
// rules again and again, so each operation first makes sure the rule will be there once.

#include <string>
#include <vector>

#include "iptables/iptables.h"
#include "iptables/rule.h"

namespace corvane::iptables {
namespace {

std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// Listings and checks run directly: only their standard output counts, they are not traced,
// and their failures are never reported.
Manager::RuleCheck Manager::checkRule(const std::vector<std::string>& args) {
  ProcessResult r = runner_.Run(concat({binary_}, args), Capture::kStdoutDropStderr);
  if (r.ok()) return RuleCheck::kPresent;
  if (r.exitStatus == 1) return RuleCheck::kAbsent;
  return RuleCheck::kUnknown;
}

std::vector<std::string> Manager::getLineNumbers(const std::string& chain, const std::string& table,
                                                 const RuleFields& want) {
  std::vector<std::string> argv = {binary_, "-w"};
  if (!table.empty()) argv = concat(argv, {"-t", table});
  argv = concat(argv, {"--line-number", "-n", "-v", "-L", chain});
  ProcessResult r = runner_.Run(argv, Capture::kStdoutDropStderr);
  if (!r.ok()) return {};
  return MatchingLineNumbers(r.output, want);
}

Status Manager::DeleteLine(const std::string& chain, const std::string& lineNum) {
  return run({"-w", "-D", chain, lineNum});
}

Status Manager::DeleteLineInContainer(int64_t pid, const std::string& table,
                                      const std::string& chain, const std::string& lineNum) {
  return runInContainer(pid, table, {"-D", chain, lineNum});
}

// The number of the rule after the one numbered `num` (a listing's decimal digits, of any
// length).
std::string Manager::nextNumber(std::string num) {
  for (size_t i = num.size(); i-- > 0;) {
    if (num[i] != '9') {
      ++num[i];
      return num;
    }
    num[i] = '0';
  }
  return "1" + num;
}

std::vector<std::string> Manager::getLineNumbersInContainer(int64_t pid, const std::string& table,
                                                            const std::string& chain,
                                                            const RuleFields& want) {
  ProcessResult r =
      runner_.Run({programs_.nsenter, "-t", std::to_string(pid), "-n", "--", iptPath(), "-w",
                   "--line-number", "-n", "-v", "-t", table, "-L", chain},
                  Capture::kStdoutDropStderr);
  if (!r.ok()) return {};
  return MatchingLineNumbers(r.output, want);
}

// Only this very rule counts: a check by the listing's words would also take Docker's own
// "-o br-XXXX -m conntrack --ctstate RELATED,ESTABLISHED" rules for it. A check that cannot
// tell counts as present.
Status Manager::EnsureEstablishedRelated(const std::string& chain) {
  const std::vector<std::string> rule = StatefulRule{chain}.Spec();
  if (checkRule(concat({"-w", "-C", chain}, rule)) != RuleCheck::kAbsent) return {};
  return run(concat({"-w", "-I", chain}, rule));
}

Status Manager::InsertForwardAccept(const std::string& chain, const std::string& sourceIP,
                                    const std::string& targetIP, const std::string& proto,
                                    const std::string& sourcePort, const std::string& targetPort,
                                    const std::string& comment) {
  const ForwardAcceptRule rule{chain, proto, sourceIP, targetIP, sourcePort, targetPort, comment};
  std::vector<std::string> older = getLineNumbers(chain, "", rule.OlderCopy());
  if (Status s = run(concat({"-w", "-I", chain}, rule.Spec())); !s) return s;
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    if (Status s = DeleteLine(chain, nextNumber(*it)); !s) {
      return Wrapf(s.error(), "failed to delete old FORWARD rules: {}", s.error());
    }
  }
  return {};
}

Status Manager::InsertPreroutingRuleInContainer(int64_t pid, const std::string& sourceIP,
                                                const std::string& proto,
                                                const std::string& sourcePort,
                                                const std::string& targetIP,
                                                const std::string& targetPort,
                                                const std::string& comment) {
  const DnatRule rule{"", sourceIP, proto, sourcePort, targetIP, targetPort, comment};
  std::vector<std::string> older =
      getLineNumbersInContainer(pid, "nat", "PREROUTING", rule.OlderCopy());
  if (Status s = runInContainer(pid, "nat", concat({"-I", "PREROUTING"}, rule.Spec())); !s) {
    return s;
  }
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    if (Status s = DeleteLineInContainer(pid, "nat", "PREROUTING", nextNumber(*it)); !s) {
      return Wrapf(s.error(), "failed to delete old container PREROUTING rules: {}", s.error());
    }
  }
  return {};
}

// Inserted unless iptables confirms that the chain holds this very rule. A check that ends
// any other way than "present" or "absent" still leads to the insertion, so the rule is not
// silently missing: the insertion then either places it or reports why it cannot.
Status Manager::InsertPreroutingRuleOnInterface(const std::string& iface, const std::string& proto,
                                                const std::string& sourcePort,
                                                const std::string& targetIP,
                                                const std::string& targetPort,
                                                const std::string& comment) {
  const std::vector<std::string> rule =
      DnatRule{iface, "", proto, sourcePort, targetIP, targetPort, comment}.Spec();
  if (checkRule(concat({"-w", "-t", "nat", "-C", "PREROUTING"}, rule)) == RuleCheck::kPresent) {
    return {};
  }
  return run(concat({"-w", "-t", "nat", "-I", "PREROUTING"}, rule));
}

}  // namespace corvane::iptables
