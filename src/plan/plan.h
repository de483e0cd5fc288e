#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "iptables/docker_bridges.h"
#include "iptables/rule.h"
#include "resolver/resolver.h"

namespace corvane::plan {

// The process id of a container that is not known: the check asks no Engine.
inline constexpr int64_t kUnknownProcess = -1;

// What the Engine said of a container that a DNAT policy names, as the policy phase needs it.
struct ContainerProcess {
  Result<int64_t> pid = int64_t{kUnknownProcess};
  bool sharesOwn = false;  // the process runs in the daemon's own network namespace
  // Why the process's network namespace cannot be looked at (the process is gone, /proc is not
  // there); "" when it can.
  std::string unseen;
};

// Something a policy's plan says besides its rules, in the order the pass says it.
enum class Kind {
  kRefused,        // a value that the pass refuses: the policy gives no rule (an ERROR line)
  kBlock,          // an endpoint stands for a block of addresses (a WARNING line)
  kUnresolved,     // an endpoint resolves to no address: no rule
  kManyAddresses,  // a name stands for more than one address; the first is taken
  kNotDnat,        // a nat policy whose nat is not dnat: no rule
  kUnhandled,      // neither from nor nat: no rule
  kOwnNamespace,   // the selector's process shares the daemon's namespace: no rule (ERROR)
  kNoProcess,      // no process id for the selector: the host rule, if any (a WARNING line)
  kNoLiveProcess,  // the selector's process id is no live process: no rule (ERROR)
  kNoRawAccept,    // a raw accept that cannot be tied to where its packets arrive (a WARNING)
  kByPrefix,       // an endpoint that no entry bears, found by its prefix (the resolver's WARNING)
  kNoSelector,     // a dnat policy without selector: the Engine has no such container
};

struct Finding {
  Kind kind;
  std::string key;   // "from" or "to" for an endpoint's finding
  std::string name;  // the endpoint's name, or the selector
  std::string text;  // what the finding says of it
};

// One rule in its target: the host (process 0) or a container's network namespace.
struct PlannedRule {
  int64_t pid = 0;
  std::string table;
  std::string chain;
  iptables::RuleStep step;
};

// What one policy becomes.
struct PolicyPlan {
  size_t index = 0;
  std::string comment;  // the rules' comment: "name-service_name", or service_name alone
  std::vector<Finding> findings;
  std::vector<PlannedRule> rules;
  // A DNAT policy's host rule, placed when its container does not run.
  std::optional<PlannedRule> fallback;
  // A DNAT policy's selector: its rule goes into the network namespace of its container's
  // process, which only the Engine knows (kUnknownProcess until Bind).
  std::string selector;
  // The forward policy's source as its rule carries it ("" for other policies).
  std::string source;
  // A forward policy's packets as the raw table would accept them on any interface: what
  // PlaceRawAccepts ties to their bridges.
  std::optional<iptables::RawAcceptRule> rawPackets;
};

// The comment that the rules of policy `p` carry.
std::string CommentOf(const config::PolicyConfig& p);

// Turns policy `index` of `cfg` into its rules, with `forwardChain` as the host's forwarding
// chain. Changes nothing and asks no Engine; resolving a name that matches nothing logs the
// resolver's line.
PolicyPlan PlanPolicy(const config::NetworksConfig& cfg, size_t index,
                      const resolver::Resolver& resolver, const std::string& forwardChain);

// Adds a forward plan's raw accepts where Docker's drops stand (none elsewhere): one for the
// policy's packets, on the bridge they arrive on (on any interface when the source lies outside
// every network of the file; none when the destination does, as no drop names it), and one for
// the replies, on the destination's bridge, only where they reach the source's own address (its
// network does not masquerade). What cannot be tied to a bridge is left out, with a finding. The
// shapes that earlier versions wrote, on any interface, go as retired rules.
void PlaceRawAccepts(PolicyPlan& plan, const config::NetworksConfig& cfg,
                     const iptables::DockerBridges& bridges);

// Whether the plan waits for its container's process (a DNAT policy's rule in the container).
bool NeedsProcess(const PolicyPlan& plan);

// Completes a plan that NeedsProcess with what the Engine said of the container: the rule in
// its namespace; none when that is the daemon's own or when the process id is no live process
// (a garbage answer: nor the host rule, which stands in only for a container that does not
// run); the host rule, if any, when there is no process.
void Bind(PolicyPlan& plan, const ContainerProcess& process);

// The IPv4 form of an IPv4-mapped address (::ffff:10.0.0.7), as rules carry it; other texts as
// they are.
std::string PlainIPv4(const std::string& ip);

}  // namespace corvane::plan
