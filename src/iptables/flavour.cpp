/*
 * Reads the signs of Docker in the iptables-save listings of the legacy and nft flavours and
 * settles which flavour the daemon's rules go to. SignsOf counts the signs in one flavour's
 * tables, or FailedListing records why there is nothing to count. ChooseFlavour then weighs the
 * two results and words the evidence and any problem. Nothing here runs a command, so the caller
 * lists the tables first and acts on the choice afterwards.
 */
#include "iptables/flavour.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

namespace corvane::iptables {
namespace {

// A leading "!" is dropped before the comparison, so "!docker0" matches as docker0 does. Docker's
// usual MASQUERADE rule says "! -o docker0" and would not be counted otherwise.
bool isBridge(const std::optional<std::string>& iface) {
  if (!iface) return false;
  std::string_view name = *iface;
  if (name.starts_with("!")) name.remove_prefix(1);
  return name.starts_with("docker") || name.starts_with("br-");
}

// The result refers into `tables`, which must outlive it. A missing table or chain gives one
// shared empty list, so callers can loop without a check.
const std::vector<ListedRule>& rulesOf(const std::map<std::string, SavedTable>& tables,
                                       const std::string& table, const std::string& chain) {
  static const std::vector<ListedRule> kNone;
  auto t = tables.find(table);
  if (t == tables.end()) return kNone;
  auto c = t->second.rules.find(chain);
  return c == t->second.rules.end() ? kNone : c->second;
}

std::string counted(int n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string describe(const DockerSigns& s) {
  switch (s.listing) {
    case DockerSigns::Listing::kNoTables:
      return "no tables";
    case DockerSigns::Listing::kFailed:
      return "not listed (" + s.failure + ")";
    case DockerSigns::Listing::kListed:
      break;
  }
  std::vector<std::string> parts;
  if (s.jumps) parts.push_back(counted(s.jumps, "jump", "jumps") + " to Docker's chains");
  if (s.masquerades) {
    parts.push_back(counted(s.masquerades, "MASQUERADE rule", "MASQUERADE rules"));
  }
  if (s.bridgeRules) parts.push_back(counted(s.bridgeRules, "bridge rule", "bridge rules"));
  if (s.dockerUser) {
    parts.push_back(s.dockerUserJumped ? "a DOCKER-USER chain"
                                       : "a DOCKER-USER chain that nothing jumps to");
  }
  if (parts.empty()) return "nothing of Docker's";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

DockerSigns SignsOf(const std::map<std::string, SavedTable>& tables) {
  DockerSigns s;
  // Set even for an empty map: a listing that succeeded and showed nothing reads "nothing of
  // Docker's", while the default kNoTables reads "no tables".
  s.listing = DockerSigns::Listing::kListed;
  static const std::set<std::string> kForwardJumps = {"DOCKER-USER", "DOCKER-FORWARD",
                                                      "DOCKER-ISOLATION-STAGE-1", "DOCKER"};
  for (const ListedRule& r : rulesOf(tables, "filter", "FORWARD")) {
    if (kForwardJumps.count(r.target)) ++s.jumps;
    if (r.target == "DOCKER-USER") s.dockerUserJumped = true;
  }
  for (const char* chain : {"PREROUTING", "OUTPUT"}) {
    for (const ListedRule& r : rulesOf(tables, "nat", chain)) {
      if (r.target == "DOCKER") ++s.jumps;
    }
  }
  // Looks through every chain of both tables, so "-A FORWARD -o docker0 -j DOCKER" adds one to the
  // jumps above and one to bridgeRules here. Live() asks only whether the sum is above zero, so
  // this overlap does not change the choice.
  for (const auto& [name, table] : tables) {
    if (name != "filter" && name != "nat") continue;
    for (const auto& [chain, rules] : table.rules) {
      for (const ListedRule& r : rules) {
        if (!isBridge(r.in) && !isBridge(r.out)) continue;
        if (r.target == "MASQUERADE") {
          ++s.masquerades;
        } else {
          ++s.bridgeRules;
        }
      }
    }
  }
  if (auto filter = tables.find("filter"); filter != tables.end()) {
    // Asks the declared chains, not the rules, so an empty DOCKER-USER counts too.
    s.dockerUser = filter->second.chains.count("DOCKER-USER") > 0;
  }
  return s;
}

DockerSigns FailedListing(std::string why) {
  DockerSigns s;
  s.listing = DockerSigns::Listing::kFailed;
  s.failure = std::move(why);
  return s;
}

const char* FlavourName(Flavour f) {
  switch (f) {
    case Flavour::kLegacy:
      return "legacy";
    case Flavour::kNft:
      return "nft";
    case Flavour::kUnknown:
      break;
  }
  return "unknown";
}

FlavourChoice ChooseFlavour(const DockerSigns& legacy, const DockerSigns& nft) {
  FlavourChoice c;
  const bool legacyFailed = legacy.listing == DockerSigns::Listing::kFailed;
  const bool nftFailed = nft.listing == DockerSigns::Listing::kFailed;
  if (legacy.Live() && nft.Live()) {
    // Legacy wins whenever it holds DOCKER-USER, whether or not nft holds one as well.
    c.flavour = legacy.dockerUser ? Flavour::kLegacy : Flavour::kNft;
    c.problem = fmt::format(
        "Docker's rules are in both iptables flavours: using {}; see which one Docker uses now "
        "and remove the other one's rules",
        FlavourName(c.flavour));
  } else if (legacy.Live() || nft.Live()) {
    c.flavour = legacy.Live() ? Flavour::kLegacy : Flavour::kNft;
    // FailedListing leaves the counts at zero, so a failed flavour is not live and at most one of
    // the two can have failed here.
    if (legacyFailed || nftFailed) {
      c.problem = fmt::format(
          "the {} tables could not be listed: {}; using {}, where Docker's "
          "rules are",
          legacyFailed ? "legacy" : "nft", legacyFailed ? legacy.failure : nft.failure,
          FlavourName(c.flavour));
    }
  } else if (legacyFailed || nftFailed) {
    // The flavour keeps its default, kUnknown; when both listings failed, the two reasons are
    // joined by "; ".
    std::string failures;
    if (legacyFailed) failures = "the legacy tables could not be listed: " + legacy.failure;
    if (nftFailed) {
      failures += (failures.empty() ? "" : "; ") +
                  std::string(
                      "the nft tables could not be "
                      "listed: ") +
                  nft.failure;
    }
    c.problem = failures +
                "; no iptables flavour is chosen and no rule is written until a pass can tell "
                "where Docker's rules are";
  } else {
    c.flavour = legacy.dockerUser ? Flavour::kLegacy : Flavour::kNft;
  }
  c.evidence = fmt::format("in legacy: {}; in nft: {}", describe(legacy), describe(nft));
  return c;
}

}  // namespace corvane::iptables
