/*
 * Describes in text what a pass of the daemon would do with a configuration file, without running
 * iptables or asking the Engine. RunCheck loads the file and hands the model to DescribePass,
 * which appends key notes, networks, fixed addresses and then policies to one string. A single
 * Findings counter goes through all these sections, and its total decides both the closing line
 * and the exit status. Each policy is planned by the plan functions, with placeholders such as
 * CHAIN and BRIDGE-NETWORK where the real value is known only at run time. RunCheckLoad stops
 * after loading and describes nothing.
 */
#include "cli/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <variant>
#include <vector>

#include "common/quote.h"
#include "common/read_file.h"
#include "config/address.h"
#include "config/json_text.h"
#include "config/key_report.h"
#include "daemon/settings.h"
#include "firewall/firewall.h"
#include "iptables/batch.h"
#include "iptables/own_chain.h"
#include "iptables/rule.h"
#include "plan/plan.h"
#include "resolver/resolver.h"
#include "validate/validate.h"

namespace corvane::cli {
namespace {

constexpr const char* kPreamble =
    "IPTABLES is the program chosen at start: /usr/sbin/iptables-legacy when the kernel has a "
    "legacy\n"
    "filter table whose listing shows Docker's DOCKER-USER chain (the host's Docker uses the "
    "legacy\n"
    "tables), /usr/sbin/iptables otherwise; inside a container, /sbin/iptables-legacy or\n"
    "/sbin/iptables likewise.\n"
    "CHAIN is the forwarding chain: DOCKER-USER with the legacy program, FORWARD otherwise.\n"
    "This check runs neither, so it cannot tell which; the daemon's debug trace (DEBUG=1) shows\n"
    "the program, and its ERROR lines the chain.\n";

constexpr const char* kOwnChainsPreamble =
    "\nIPTABLES_OWN_CHAINS is on: each pass rewrites the daemon's own chains whole, in one\n"
    "iptables-restore --noflush per table: CORVANE-FORWARD in the filter table, reached by a jump\n"
    "in CHAIN, and CORVANE-PREROUTING in the nat table (the host's and each DNAT container's)\n"
    "and, where Docker's drops stand, in the raw table, each reached by a jump in PREROUTING;\n"
    "each jump stands above Docker's first rule of its chain, below the rules above that one.\n"
    "The rules below are those chains' rules; any other rule in them is gone after the next\n"
    "pass.\n";

// The words as an iptables-restore line carries them, so that a comment with a space shows as
// one quoted word. A word that no line can carry never gets here (the checks refuse it first);
// should one, it shows quoted with its controls escaped.
std::string join(const std::string& head, const std::vector<std::string>& words) {
  // Every word gets a space before it, so an empty head leaves a leading space, which wordsOf
  // takes off again.
  std::string s = head;
  for (const std::string& w : words) {
    Result<std::string> word = iptables::RestoreWord(w);
    // Appended in two steps: g++ 12 at -O3 warns falsely (-Wrestrict) about " " + std::string.
    s += ' ';
    // RestoreWord quotes where the line needs it; its failure is not passed on, so the report
    // still shows the word in some form.
    s += word.ok() ? word.value() : Quote(w);
  }
  return s;
}

// Gives the words alone, without a command before them, for use inside a sentence of the report.
std::string wordsOf(const std::vector<std::string>& spec) {
  std::string s = join("", spec);
  // join("", {"-m", "x"}) gives " -m x", and dropping the first character leaves "-m x". An empty
  // spec is returned as it is, because substr(1) on an empty string throws std::out_of_range.
  return s.empty() ? s : s.substr(1);
}

// Sorting the keys makes the report's order independent of the map's own, so two checks of the
// same file can be compared line by line.
template <typename Map>
std::vector<std::string> sortedKeys(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& entry : m) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Counts what the check finds unusable.
struct Findings {
  int problems = 0;
};

// A line of a policy, an entry or a network that costs it: counted.
void problem(std::string& out, Findings& f, const std::string& indent, const std::string& text) {
  // The text goes out as given: a caller that passes values from the file has to escape control
  // characters first. Lines that should not change the exit status must not come through here.
  ++f.problems;
  out += indent + text + "\n";
}

void describeKeys(std::string& out, Findings& f, const std::vector<std::string>& notes) {
  // Without notes the whole section is left out, unlike networks, addresses and policies, whose
  // headings appear even with a count of 0.
  if (notes.empty()) return;
  out += fmt::format("\nkeys ({}):\n", notes.size());
  for (const std::string& note : notes) problem(out, f, "  ", "warning: " + EscapeControls(note));
}

void describeNetworks(std::string& out, Findings& f, const config::NetworksConfig& cfg) {
  out += fmt::format("\nnetworks ({}):\n", cfg.Networks.size());
  for (const std::string& key : sortedKeys(cfg.Networks)) {
    const config::NetworkConfig& net = cfg.Networks.at(key);
    // This line is left open: both branches below finish it, one with the reason the network
    // cannot be created and one with the label it gets.
    out += EscapeControls(fmt::format("  {}: Docker network {}, subnet {}, gateway {}", key,
                                      net.NetworkName, net.Subnet, net.Gateway));
    std::vector<validate::Problem> problems = validate::CheckNetwork(net);
    // Only the first problem is looked at, so this relies on CheckNetwork putting a subnet problem
    // at the front of its list.
    bool subnetBad = !problems.empty() && problems.front().key == "subnet";
    if (subnetBad) {
      ++f.problems;
      out +=
          EscapeControls(fmt::format(" - cannot be created: {}", problems.front().reason)) + "\n";
    } else {
      out += ", created when missing with label managed-by=firewall-corvane\n";
    }
    // A subnet problem was already counted and printed on the network's own line, so the loop
    // starts after it. With a subnet and a gateway problem, the first counts above, the second
    // here at i = 1, and the total rises by 2.
    for (size_t i = subnetBad ? 1 : 0; i < problems.size(); ++i) {
      problem(out, f, "    ", "problem: " + problems[i].Text());
    }
  }
}

void describeAddresses(std::string& out, Findings& f, const config::NetworksConfig& cfg) {
  out += fmt::format("\nfixed addresses ({}):\n", cfg.IPs.size());
  for (const std::string& ip : sortedKeys(cfg.IPs)) {
    const config::IPConfig& entry = cfg.IPs.at(ip);
    // An empty name is the answer for an address outside each configured subnet.
    std::string network = firewall::findNetworkForIP(cfg, ip);
    if (network.empty()) {
      ++f.problems;
      out += EscapeControls(
                 fmt::format("  {}: container {} - none: no network's subnet holds this address",
                             ip, entry.ContainerName)) +
             "\n";
    } else {
      out += EscapeControls(fmt::format("  {}: container {} attached to network {}", ip,
                                        entry.ContainerName, network)) +
             "\n";
    }
    // This check is separate from the one above, so an entry that has no network and is also
    // malformed counts as two problems.
    if (std::optional<validate::Problem> bad = validate::CheckAddressEntry(entry)) {
      problem(out, f, "    ",
              "problem: " + bad->Text() + "; a policy that names this entry places no rule");
    }
  }
}

// The rules of one policy's plan, as the commands that place them. The iptables program and
// the forwarding chain show as IPTABLES and CHAIN; a container's process as PID.
// How the check names the place of each kind of rule: in the shared chains, where a pass
// inserts each rule and deletes its older copies, or in the daemon's own chains, which a pass
// rewrites whole.
struct Places {
  // Each of these is the head of a command; join appends the rule's words to it.
  std::string forward, raw, containerNat, hostNat;
  // forwardNote is a format string that must keep exactly one {}, filled with the words of the
  // stateful rule. The other two are printed as they stand, so braces in them would show.
  std::string forwardNote, containerNote, hostCondition;
};

// The values are given by position, in the order the fields of Places are declared; as all are
// strings, swapping two would still compile and print the wrong command.
Places placesFor(bool ownChains) {
  if (!ownChains) {
    return {"IPTABLES -w -I CHAIN",
            "IPTABLES -w -t raw -I PREROUTING",
            "nsenter -t PID -n -- IPTABLES -t nat -I PREROUTING",
            "IPTABLES -w -t nat -I PREROUTING",
            "(older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w "
            "-I CHAIN {})",
            "(older copies of it in that namespace deleted once it is in)",
            "on the host, unless present"};
  }
  const std::string forward = iptables::kOwnForwardChain;
  const std::string prerouting = iptables::kOwnPreroutingChain;
  return {"IPTABLES -w -A " + forward,
          "IPTABLES -w -t raw -A " + prerouting,
          "nsenter -t PID -n -- IPTABLES -t nat -A " + prerouting,
          "IPTABLES -w -t nat -A " + prerouting,
          "(in " + forward + ", whose first rule is: IPTABLES -w -A " + forward + " {})",
          "(in " + prerouting + " of that namespace's nat table)",
          "on the host"};
}

// The check lists no chain: each address of the file stands behind the bridge of its network,
// shown as BRIDGE-NETWORK, and whether that network masquerades only the Engine knows.
iptables::DockerBridges fileBridges(const config::NetworksConfig& cfg, bool masquerading) {
  iptables::DockerBridges bridges;
  for (const auto& [key, entry] : cfg.IPs) {
    std::optional<config::IPAddress> address = config::ParseIPAddress(entry.IP);
    // An entry whose address does not parse gets no bridge; describeAddresses is where the report
    // deals with bad entries.
    if (!address) continue;
    for (const auto& [name, net] : cfg.Networks) {
      Result<config::IPNetwork> subnet = net.ParseCIDR();
      if (subnet.ok() && subnet.value().Contains(*address)) {
        // The key is the plain form of the address, not the text of the file. Nothing ends the
        // loop at the first match, so when two subnets hold the address the network visited last
        // gives the name.
        bridges.bridgeOf[plan::PlainIPv4(entry.IP)] = "BRIDGE-" + net.NetworkName;
      }
    }
  }
  if (masquerading) bridges.masquerades.push_back({"0.0.0.0/0", "*"});
  return bridges;
}

// The rules of one policy's plan, as the commands that place them. The iptables program and
// the forwarding chain show as IPTABLES and CHAIN; a container's process as PID.
void describeRules(std::string& out, const Places& at, const config::PolicyConfig& p,
                   const plan::PolicyPlan& plan,
                   const std::vector<iptables::RawAcceptRule>& unmasqueradedReplies) {
  // The first raw rule printed gets the long heading and later ones the words about replies, so
  // the order of plan.rules decides which is which.
  int rawRules = 0;  // the policy's own, then its replies'
  for (const plan::PlannedRule& r : plan.rules) {
    if (const auto* rule = std::get_if<iptables::ForwardAcceptRule>(&r.step)) {
      out += "    forward accept: " + join(at.forward, rule->Spec()) + "\n";
      // The stateful rule is a step of its own in the plan, yet it is shown as a note below the
      // accept rule; this inner pass finds it wherever it stands in the list.
      for (const plan::PlannedRule& s : plan.rules) {
        if (const auto* stateful = std::get_if<iptables::StatefulRule>(&s.step)) {
          out +=
              "    " + fmt::format(fmt::runtime(at.forwardNote), wordsOf(stateful->Spec())) + "\n";
        }
      }
    } else if (std::holds_alternative<iptables::StatefulRule>(r.step)) {
      continue;  // said with the accept rule, which is the policy's own
    } else if (const auto* rule = std::get_if<iptables::RawAcceptRule>(&r.step);
               rule && rule->retired) {
      // A retired rule is one to delete, hence -D on PREROUTING itself whichever places are in
      // use. It does not advance rawRules, so the next live rule still gets the first heading.
      out += "    an earlier version's shape, deleted where it stands in raw PREROUTING: " +
             join("IPTABLES -w -t raw -D PREROUTING", rule->Spec()) + "\n";
    } else if (rule) {
      // The pointer declared in the condition above stays in scope for this branch, which
      // therefore handles raw accepts that are not retired.
      out += rawRules++ == 0
                 ? "    raw accept, where the raw PREROUTING chain holds Docker's drops: "
                 : "    and for its replies: ";
      out += join(at.raw, rule->Spec()) + "\n";
      for (const iptables::RawAcceptRule& reply : unmasqueradedReplies) {
        out += "    and for its replies, where the source's network does not masquerade: " +
               join(at.raw, reply.Spec()) + "\n";
      }
    } else if (const auto& dnat = std::get<iptables::DnatRule>(r.step); dnat.inInterface.empty()) {
      // Only a DNAT rule without an inbound interface belongs in a container. One that has an
      // interface prints nothing in this loop. std::get throws for any other kind of step, so a
      // new alternative needs its own branch before this one.
      if (plan.selector.empty()) continue;  // no container to hold it: the finding says so
      out += fmt::format(
          "    DNAT inside the network namespace of container {} (PID: its main process; refused "
          "when that is the daemon's own namespace): {}\n",
          EscapeControls(p.Selector), join(at.containerNat, dnat.Spec()));
      out += "    " + at.containerNote + "\n";
    }
  }
  // With no container to name, the host rule is printed without the words "when ... does not run",
  // and nothing at all is said when there is no fallback either.
  if (plan.selector.empty()) {
    if (plan.fallback) {
      out +=
          fmt::format("    {}: {}\n", at.hostCondition,
                      join(at.hostNat, std::get<iptables::DnatRule>(plan.fallback->step).Spec()));
    }
    return;
  }
  if (!plan.fallback) {
    out += fmt::format("    when {} does not run: none, the policy names no iface\n",
                       EscapeControls(plan.selector));
  } else {
    out += fmt::format("    when {} does not run, {}: {}\n", EscapeControls(plan.selector),
                       at.hostCondition,
                       join(at.hostNat, std::get<iptables::DnatRule>(plan.fallback->step).Spec()));
  }
}

// What the pass makes of one policy: the values it refuses, or the rules it places.
void describePolicy(std::string& out, Findings& f, const Places& at, const config::PolicyConfig& p,
                    const plan::PolicyPlan& plan,
                    const std::vector<iptables::RawAcceptRule>& unmasqueradedReplies) {
  // Remembered so that "none" is said once: two refused values count as two problems but give a
  // single closing line.
  bool refused = false;
  // Notes are held back until the rules they explain have been printed, and they do not count as
  // problems.
  std::vector<std::string> notes;
  for (const plan::Finding& finding : plan.findings) {
    switch (finding.kind) {
      case plan::Kind::kRefused:
        refused = true;
        problem(out, f, "    ", "problem: " + finding.text);
        break;
      case plan::Kind::kBlock:
      case plan::Kind::kByPrefix:
        problem(out, f, "    ", "warning: " + finding.text);
        break;
      case plan::Kind::kNoSelector:
        problem(out, f, "    ", "problem: " + finding.text);
        break;
      case plan::Kind::kUnresolved:
        problem(out, f, "    ", EscapeControls("none: " + finding.text));
        break;
      case plan::Kind::kNotDnat:
        // A forward policy keeps its rules; only its nat is passed over.
        problem(out, f, "    ",
                EscapeControls((p.From.empty() ? "none: " : "warning: ") + finding.text));
        break;
      case plan::Kind::kUnhandled:
        problem(out, f, "    ",
                "none: neither from nor nat is set (the pass logs it as an unhandled pattern)");
        break;
      case plan::Kind::kManyAddresses:
        notes.push_back(finding.text);
        break;
      case plan::Kind::kNoRawAccept:
        notes.push_back("where Docker's drops stand, " + finding.text);
        break;
      case plan::Kind::kOwnNamespace:
      case plan::Kind::kNoLiveProcess:
      case plan::Kind::kNoProcess:
        break;  // the Engine's answers: the check asks none
    }
  }
  if (refused) out += "    none: the pass refuses this policy\n";
  // A policy without rules ends here, so any notes collected for it are dropped as well.
  if (plan.rules.empty()) return;
  describeRules(out, at, p, plan, unmasqueradedReplies);
  for (const std::string& note : notes) out += "    note: " + note + "\n";
}

}  // namespace

// Builds the whole report in memory and prints nothing; the caller gets the text together with the
// number of problems. The model has to be loaded already, and ownChains changes the wording and
// the commands shown, not the plans.
Check DescribePass(const std::string& path, const config::ConfigPtr& model,
                   const std::vector<std::string>& keyNotes, bool ownChains) {
  const config::NetworksConfig& cfg = *model;
  const Places at = placesFor(ownChains);
  Findings f;
  std::string out = fmt::format("{}: loaded\n\n{}", EscapeControls(path), kPreamble);
  if (ownChains) out += kOwnChainsPreamble;
  out += "\nevery pass: IPv4 forwarding switched on (/proc/sys/net/ipv4/ip_forward = 1)\n";
  describeKeys(out, f, keyNotes);
  describeNetworks(out, f, cfg);
  describeAddresses(out, f, cfg);

  // One resolver, built from the model alone, serves all the policies.
  resolver::Resolver r(model);
  out += fmt::format("\npolicies ({}):\n", cfg.Policies.size());
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const config::PolicyConfig& p = cfg.Policies[i];
    // The literal CHAIN takes the place of the forwarding chain's name, matching the word the
    // preamble explains.
    plan::PolicyPlan plan = plan::PlanPolicy(cfg, i, r, "CHAIN");
    // The copy has to be made before PlaceRawAccepts, which changes the plan it is given. Both
    // plans then start from the same rules and differ only in the masquerading assumed. Of this
    // second one only the raw rules are read; the findings shown are those of the first.
    plan::PolicyPlan unmasqueraded = plan;
    plan::PlaceRawAccepts(plan, cfg, fileBridges(cfg, true));
    plan::PlaceRawAccepts(unmasqueraded, cfg, fileBridges(cfg, false));
    std::vector<iptables::RawAcceptRule> replies;
    for (const plan::PlannedRule& rule : unmasqueraded.rules) {
      const auto* raw = std::get_if<iptables::RawAcceptRule>(&rule.step);
      // Retired rules are deletions and do not depend on this comparison; describeRules shows them
      // from the first plan.
      if (!raw || raw->retired) continue;
      // Keeps only what the masquerading plan lacks. If that plan has raw rules A and B and the
      // other has A and C, only C is kept and printed as conditional on a network that does not
      // masquerade.
      bool planned = std::any_of(plan.rules.begin(), plan.rules.end(), [raw](const auto& q) {
        const auto* other = std::get_if<iptables::RawAcceptRule>(&q.step);
        return other && *other == *raw;
      });
      if (!planned) replies.push_back(*raw);
    }
    out += fmt::format("  policy[{}] {}:\n", i,
                       plan.comment.empty() ? "(no comment)" : EscapeControls(plan.comment));
    describePolicy(out, f, at, p, plan, replies);
  }
  // Problems leave the report complete and only change its last line and, through RunCheck, the
  // exit status.
  if (f.problems == 0) {
    out += "\nno problems: every network, address and policy is usable\n";
  } else {
    out += fmt::format(
        "\n{} {} (the lines marked warning, problem or none): the file loads, and each costs only "
        "its entry or policy\n",
        f.problems, f.problems == 1 ? "problem" : "problems");
  }
  return Check{std::move(out), f.problems};
}

// Answers only whether the file loads. Values that a pass would refuse do not matter here, so a
// file can succeed in this check and still have problems in RunCheck.
int RunCheckLoad(const std::string& path) {
  Result<config::ConfigPtr> cfg = config::Load(path);
  if (!cfg.ok()) {
    std::fprintf(stderr, "corvane-firewall: %s\n", cfg.error().text().c_str());
    return kCheckDoesNotLoad;
  }
  std::fprintf(stdout, "%s: loads\n", path.c_str());
  return kCheckUsable;
}

int RunCheck(const std::string& path) {
  // LoadNoted brings the notes about keys along with the model, which the plain Load used above
  // does not hand over.
  Result<config::NotedConfig> loaded = config::LoadNoted(path);
  if (!loaded.ok()) {
    std::fprintf(stderr, "corvane-firewall: %s\n", loaded.error().text().c_str());
    return kCheckDoesNotLoad;
  }
  // The own-chains setting comes from the daemon's settings, not from the file being checked, so
  // the same file can be described in either form.
  Check check = DescribePass(path, loaded.value().model, loaded.value().keyNotes,
                             daemon::getIptablesOwnChains());
  // Written by length and not as a format, so percent signs in names from the file print as they
  // are.
  std::fwrite(check.text.data(), 1, check.text.size(), stdout);
  std::fflush(stdout);
  return check.problems == 0 ? kCheckUsable : kCheckProblems;
}

}  // namespace corvane::cli
