// The rules the daemon keeps: the stateful accept rule and forward accept rules on the host,
// DNAT rules in a container's namespace or on a host interface. A pass asks for the same
// rules again and again, so each operation first makes sure the rule will be there once.

#include <string>
#include <vector>

#include "iptables/iptables.h"

namespace corvane::iptables {
namespace {

// How iptables lists a rule that matches any address.
constexpr const char* kAnyAddress = "0.0.0.0/0";

std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const std::vector<std::string> kStatefulRule = {"-m", "state", "--state", "established,related",
                                                "-j", "ACCEPT"};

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
  argv = concat(argv, {"--line-number", "-n", "-L", chain});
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

// From the highest number down, so each number still names the rule the listing showed.
// The first failure ends the deletions.
Status Manager::deleteMatchingLines(const std::string& chain, const std::string& table,
                                    const RuleFields& want) {
  std::vector<std::string> numbers = getLineNumbers(chain, table, want);
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    if (Status s = DeleteLine(chain, *it); !s) return s;
  }
  return {};
}

Status Manager::deleteMatchingLinesInContainer(int64_t pid, const std::string& table,
                                               const std::string& chain, const RuleFields& want) {
  ProcessResult r = runner_.Run({programs_.nsenter, "-t", std::to_string(pid), "-n", "--",
                                 iptPath(), "-w", "--line-number", "-n", "-t", table, "-L", chain},
                                Capture::kStdoutDropStderr);
  if (!r.ok()) return {};
  std::vector<std::string> numbers = MatchingLineNumbers(r.output, want);
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    if (Status s = DeleteLineInContainer(pid, table, chain, *it); !s) return s;
  }
  return {};
}

// Only this very rule counts: a check by the listing's words would also take Docker's own
// "-o br-XXXX -m conntrack --ctstate RELATED,ESTABLISHED" rules for it. A check that cannot
// tell counts as present.
Status Manager::EnsureEstablishedRelated(const std::string& chain) {
  if (checkRule(concat({"-w", "-C", chain}, kStatefulRule)) != RuleCheck::kAbsent) return {};
  return run(concat({"-w", "-I", chain}, kStatefulRule));
}

// Older copies are the rules that show the same protocol, addresses and ports, compared
// whole; the comment does not tell them apart. A match left out of the new rule must be absent
// from the old one too (any address, no port), or a policy without a destination would take
// the rule of another policy with the same source and port.
Status Manager::InsertForwardAccept(const std::string& chain, const std::string& sourceIP,
                                    const std::string& targetIP, const std::string& proto,
                                    const std::string& sourcePort, const std::string& targetPort,
                                    const std::string& comment) {
  RuleFields older;
  older.proto = proto;
  older.source = older.destination = kAnyAddress;
  older.sourcePort = older.destinationPort = "";
  std::vector<std::string> args = {"-w", "-I", chain, "-p", proto};
  if (!sourceIP.empty()) {
    older.source = sourceIP;
    args = concat(args, {"-s", sourceIP});
  }
  if (!targetIP.empty()) {
    older.destination = targetIP;
    args = concat(args, {"-d", targetIP});
  }
  if (!sourcePort.empty()) {
    older.sourcePort = sourcePort;
    args = concat(args, {"--sport", sourcePort});
  }
  if (!targetPort.empty()) {
    older.destinationPort = targetPort;
    args = concat(args, {"--dport", targetPort});
  }
  args = concat(args, {"-m", "comment", "--comment", comment, "-j", "ACCEPT"});

  if (Status s = deleteMatchingLines(chain, "", older); !s) {
    return Wrapf(s.error(), "failed to delete old FORWARD rules: {}", s.error());
  }
  return run(args);
}

// Older copies are the DNAT rules with the same protocol, matched port, new destination and
// comment, each compared whole.
Status Manager::InsertPreroutingRuleInContainer(int64_t pid, const std::string& sourceIP,
                                                const std::string& proto,
                                                const std::string& sourcePort,
                                                const std::string& targetIP,
                                                const std::string& targetPort,
                                                const std::string& comment) {
  std::string to = targetIP + ":" + targetPort;
  RuleFields older;
  older.target = "DNAT";
  older.proto = proto;
  older.destinationPort = sourcePort;
  older.toDestination = to;
  older.comment = comment;
  if (Status s = deleteMatchingLinesInContainer(pid, "nat", "PREROUTING", older); !s) {
    return Wrapf(s.error(), "failed to delete old container PREROUTING rules: {}", s.error());
  }
  return runInContainer(pid, "nat",
                        {"-I", "PREROUTING", "-d", sourceIP, "-p", proto, "--dport", sourcePort,
                         "-m", "comment", "--comment", comment, "-j", "DNAT", "--to", to});
}

// Inserted unless iptables confirms that the chain holds this very rule. A check that ends
// any other way than "present" or "absent" still leads to the insertion, so the rule is not
// silently missing: the insertion then either places it or reports why it cannot.
Status Manager::InsertPreroutingRuleOnInterface(const std::string& iface, const std::string& proto,
                                                const std::string& sourcePort,
                                                const std::string& targetIP,
                                                const std::string& targetPort,
                                                const std::string& comment) {
  std::vector<std::string> rule = {
      "-i",      iface,       "-p",    proto, "--dport", sourcePort, "-m",
      "comment", "--comment", comment, "-j",  "DNAT",    "--to",     targetIP + ":" + targetPort};
  if (checkRule(concat({"-w", "-t", "nat", "-C", "PREROUTING"}, rule)) == RuleCheck::kPresent) {
    return {};
  }
  return run(concat({"-w", "-t", "nat", "-I", "PREROUTING"}, rule));
}

}  // namespace corvane::iptables
