// The rules the daemon keeps: the stateful accept rule, forward accept rules and raw accept
// rules on the host, DNAT rules in a container's namespace or on a host interface. A pass asks
// for the same rules again and again, so each operation first makes sure the rule will be
// there once. Docker edits the same chains at any time, so no change names a rule by its
// position: each one names the rule by its words.

#include <string>
#include <variant>
#include <vector>

#include "iptables/chain_model.h"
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

Status Manager::keepRule(int64_t pid, const std::string& table, const std::string& chain,
                         const RuleStep& step, std::string_view deleteFailure) {
  Result<std::string> listing = listChain(pid, table, chain);
  ChainModel model(listing.ok() ? listing.value() : "");
  for (const Change& c : model.Play(step)) {
    std::vector<std::string> args = {c.kind == Change::Kind::kInsert ? "-I" : "-D", chain};
    args.insert(args.end(), c.spec.begin(), c.spec.end());
    Status s;
    if (pid != 0) {
      s = runInContainer(pid, table, args);
    } else if (table == "filter") {
      s = run(concat({"-w"}, args));
    } else {
      s = run(concat({"-w", "-t", table}, args));
    }
    if (s) continue;
    if (c.kind == Change::Kind::kInsert) return s;
    return Wrapf(s.error(), "{}: {}", deleteFailure, s.error());
  }
  return {};
}

Status Manager::ApplyRule(int64_t pid, const RuleStep& step) {
  if (const auto* r = std::get_if<StatefulRule>(&step)) return EnsureEstablishedRelated(r->chain);
  if (const auto* r = std::get_if<ForwardAcceptRule>(&step)) {
    return InsertForwardAccept(r->chain, r->source, r->destination, r->proto, r->sourcePort,
                               r->destinationPort, r->comment);
  }
  if (const auto* r = std::get_if<RawAcceptRule>(&step)) return InsertRawAccept(*r);
  const auto& d = std::get<DnatRule>(step);
  if (!d.inInterface.empty()) {
    return InsertPreroutingRuleOnInterface(d.inInterface, d.proto, d.destinationPort, d.toAddress,
                                           d.toPort, d.comment);
  }
  return InsertPreroutingRuleInContainer(pid, d.destination, d.proto, d.destinationPort,
                                         d.toAddress, d.toPort, d.comment);
}

Status Manager::EnsureEstablishedRelated(const std::string& chain) {
  return keepRule(0, "filter", chain, StatefulRule{chain},
                  "failed to delete old established/related rules");
}

Status Manager::InsertForwardAccept(const std::string& chain, const std::string& sourceIP,
                                    const std::string& targetIP, const std::string& proto,
                                    const std::string& sourcePort, const std::string& targetPort,
                                    const std::string& comment) {
  return keepRule(
      0, "filter", chain,
      ForwardAcceptRule{chain, proto, sourceIP, targetIP, sourcePort, targetPort, comment},
      "failed to delete old FORWARD rules");
}

Status Manager::InsertPreroutingRuleInContainer(int64_t pid, const std::string& sourceIP,
                                                const std::string& proto,
                                                const std::string& sourcePort,
                                                const std::string& targetIP,
                                                const std::string& targetPort,
                                                const std::string& comment) {
  return keepRule(pid, "nat", "PREROUTING",
                  DnatRule{"", sourceIP, proto, sourcePort, targetIP, targetPort, comment},
                  "failed to delete old container PREROUTING rules");
}

Status Manager::InsertRawAccept(const RawAcceptRule& rule) {
  return keepRule(0, "raw", "PREROUTING", rule, "failed to delete old raw PREROUTING rules");
}

// The nat listing only matters where raw PREROUTING holds drops, so it is left out elsewhere.
Result<DockerBridges> Manager::ListDockerBridges() {
  Result<std::string> raw = listChain(0, "raw", "PREROUTING");
  if (!raw.ok()) return raw.error();
  DockerBridges bridges = DockerBridgesOf(raw.value(), "");
  if (bridges.bridgeOf.empty()) return bridges;
  Result<std::string> nat = listChain(0, "nat", "POSTROUTING");
  if (!nat.ok()) return nat.error();
  return DockerBridgesOf(raw.value(), nat.value());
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
