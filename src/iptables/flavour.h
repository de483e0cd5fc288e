#pragma once

#include <map>
#include <optional>
#include <string>

#include "iptables/saved.h"

namespace corvane::iptables {

// What one iptables flavour's tables show of Docker. Docker's live set-up is its jumps (filter
// FORWARD to DOCKER-USER, DOCKER-FORWARD, DOCKER-ISOLATION-STAGE-1 or DOCKER; nat PREROUTING
// and OUTPUT to DOCKER), its MASQUERADE rules and its rules for docker0 and br-* bridges. A
// DOCKER-USER chain alone is no sign of life: an earlier set-up may have left it behind.
struct DockerSigns {
  enum class Listing { kListed, kNoTables, kFailed };
  Listing listing = Listing::kNoTables;
  std::string failure;  // kFailed: why the listing failed
  int jumps = 0;
  int masquerades = 0;
  int bridgeRules = 0;            // other than the MASQUERADE rules
  bool dockerUser = false;        // the filter table declares DOCKER-USER
  bool dockerUserJumped = false;  // and FORWARD jumps to it

  bool Live() const { return jumps + masquerades + bridgeRules > 0; }
};

// The signs in one flavour's iptables-save listing.
DockerSigns SignsOf(const std::map<std::string, SavedTable>& tables);
// A flavour whose listing failed: nothing can be told of it.
DockerSigns FailedListing(std::string why);

enum class Flavour { kLegacy, kNft, kUnknown };

// Where the daemon's rules go, and why.
struct FlavourChoice {
  Flavour flavour = Flavour::kUnknown;
  std::string evidence;  // what each flavour showed, in one line
  std::string problem;   // empty, or what is wrong (an ERROR)
};

// Docker lives where its signs are. Where only one flavour shows them, that one, even when the
// other could not be listed (which is a problem of its own). Where both do, the one that holds
// DOCKER-USER (as a daemon that probes for that chain alone would choose), and a problem. Where
// neither does, a legacy DOCKER-USER chooses legacy, else nft; unless a listing failed: then
// nothing can be told, and no flavour is chosen.
FlavourChoice ChooseFlavour(const DockerSigns& legacy, const DockerSigns& nft);

// "legacy" or "nft" ("unknown").
const char* FlavourName(Flavour f);

}  // namespace corvane::iptables
