#pragma once

// Recording fakes of the Docker Engine and the packet filter for the pass's tests.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/netns.h"
#include "conntrack/conntrack.h"
#include "docker/engine.h"
#include "iptables/packet_filter.h"

namespace corvane::firewall {

// Calls are recorded as "Name(arg,arg,...)". An operation fails with the text scripted for its
// name in `failures`.
class FakeEngine : public docker::Engine {
 public:
  Result<std::string> EnsureNetwork(const Context& ctx, const config::NetworkConfig& n) override {
    noteContext(ctx);
    if (Status s = record("EnsureNetwork", n.NetworkName); !s) return s.error();
    auto note = networkNotes.find(n.NetworkName);
    return note == networkNotes.end() ? std::string() : note->second;
  }
  // Recorded as "ConnectContainer(container,network,ip)", with " id ID" after the container
  // when the request names it by its ID.
  Status ConnectContainer(const Context& ctx, const std::string& container,
                          const std::string& network, const std::string& ip,
                          const std::string& id) override {
    noteContext(ctx);
    connectHadDeadline = ctx.Deadline().has_value();
    return record("ConnectContainer",
                  fmt::format("{}{},{},{}", container, idNote(id), network, ip));
  }
  docker::ContainerWait WaitForContainerRunning(const Context& ctx, const std::string& container,
                                                Duration timeout) override {
    waitContexts.push_back(ctx);
    docker::ContainerWait w;
    w.running = record("WaitForContainerRunning",
                       fmt::format("{},{}s", container, timeout.count() / 1000000000));
    if (auto other = others.find(container); other != others.end()) {
      w.identified = Error(other->second);
      return w;
    }
    auto seen = inspections.find(container);
    if (seen != inspections.end()) w.lastSeen = seen->second;
    if (auto id = ids.find(container); id != ids.end()) w.id = id->second;
    return w;
  }
  // Recorded as "GetContainerPID(container)", with " id ID" as for ConnectContainer.
  Result<int64_t> GetContainerPID(const Context& ctx, const std::string& container,
                                  const std::string& id) override {
    noteContext(ctx);
    Status s = record("GetContainerPID", container + idNote(id));
    if (!s) return s.error();
    return pid;
  }
  // Counted in backendReads rather than recorded in calls, so that the other calls of a pass
  // read as they always have.
  Result<std::string> FirewallBackend(const Context& ctx) override {
    noteContext(ctx);
    ++backendReads;
    auto f = failures.find("FirewallBackend");
    if (f != failures.end()) return Error(f->second);
    return firewallBackend;
  }
  // Counted in runningListings rather than recorded in calls, as FirewallBackend.
  Result<std::vector<docker::RunningContainer>> RunningContainers(const Context& ctx) override {
    noteContext(ctx);
    ++runningListings;
    auto f = failures.find("RunningContainers");
    if (f != failures.end()) return Error(f->second);
    return running;
  }

  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;
  // What EnsureNetwork says of an existing network, by its name; nothing when absent.
  std::map<std::string, std::string> networkNotes;
  std::vector<Context> waitContexts;
  // What the wait's last inspection showed, by container; none when absent.
  std::map<std::string, docker::ContainerInfo> inspections;
  // The full ID that the wait gives for a container; none when absent.
  std::map<std::string, std::string> ids;
  // The names that the Engine answers with another container, with the wait's error for each.
  std::map<std::string, std::string> others;
  bool connectHadDeadline = false;
  bool passContextHadDeadline = false;
  int64_t pid = 4242;
  std::string firewallBackend;  // what FirewallBackend gives
  int backendReads = 0;
  std::vector<docker::RunningContainer> running;  // what RunningContainers gives
  int runningListings = 0;

 private:
  static std::string idNote(const std::string& id) { return id.empty() ? "" : " id " + id; }
  void noteContext(const Context& ctx) {
    if (ctx.Deadline()) passContextHadDeadline = true;
  }
  Status record(const std::string& name, const std::string& args) {
    calls.push_back(name + "(" + args + ")");
    auto f = failures.find(name);
    if (f != failures.end()) return Error(f->second);
    return {};
  }
};

class FakePacketFilter : public iptables::PacketFilter {
 public:
  const std::string& Binary() const override { return binary; }
  std::string ForwardChain() const override {
    return binary == "/usr/sbin/iptables-legacy" ? "DOCKER-USER" : "FORWARD";
  }
  Status EnsureIPForward() override { return record("EnsureIPForward", ""); }
  // Counted, not recorded, like the other listings; fails with the text scripted for
  // "ListDockerBridges".
  Result<iptables::DockerBridges> ListDockerBridges() override {
    ++bridgeListings;
    if (auto f = failures.find("ListDockerBridges"); f != failures.end()) {
      return Errorf("{}", f->second);
    }
    return bridges;
  }
  // Recorded as the per-rule operation that the step stands for, e.g.
  // "InsertForwardAccept(chain,source,destination,proto,sourcePort,destinationPort,comment)";
  // it fails with the text scripted for that operation's name.
  Status ApplyRule(int64_t pid, const iptables::RuleStep& step) override {
    std::string call = describe(iptables::RuleBatch{pid, "", "", {}}, step);
    size_t open = call.find('(');
    return record(call.substr(0, open), call.substr(open + 1, call.size() - open - 2));
  }

  // Recorded as "ApplyBatch(pid,table,chain)" followed by one entry a step, each written as
  // the per-rule call it stands for with a "  " in front.
  Status ApplyBatch(const iptables::RuleBatch& batch) override {
    Status s = record("ApplyBatch", fmt::format("{},{},{}", batch.pid, batch.table, batch.chain));
    for (const iptables::RuleStep& step : batch.steps)
      calls.push_back("  " + describe(batch, step));
    return s;
  }

  // Recorded as "ApplyOwnChain(pid,table,parent,name)" followed by one entry a rule, as for a
  // batch.
  Status ApplyOwnChain(const iptables::OwnChain& chain) override {
    Status s = record("ApplyOwnChain",
                      fmt::format("{},{},{},{}", chain.pid, chain.table, chain.parent, chain.name));
    iptables::RuleBatch as{chain.pid, chain.table, chain.parent, {}};
    for (const iptables::RuleStep& step : chain.rules) calls.push_back("  " + describe(as, step));
    return s;
  }
  // Counted, not recorded: when the listing is made is the real filter's business.
  void ListHostTablesAhead() override { ++aheadListings; }
  Status RemoveOwnChain(int64_t pid, const std::string& table, const std::string& parent,
                        const std::vector<iptables::RuleStep>& shared,
                        std::vector<std::string>& removed, std::vector<std::string>& left,
                        const std::set<std::string>& comments = {}) override {
    Status s = record("RemoveOwnChain", fmt::format("{},{},{}", pid, table, parent));
    if (!comments.empty()) calls.push_back(fmt::format("  comments {}", fmt::join(comments, "|")));
    iptables::RuleBatch as{pid, table, parent, {}};
    for (const iptables::RuleStep& step : shared) calls.push_back("  " + describe(as, step));
    if (s && !withoutOwnChain.count(pid)) {
      removed.push_back(fmt::format("{} rules of {}", shared.size(), parent));
    }
    if (auto l = leftOver.find(fmt::format("{} {}", pid, table)); s && l != leftOver.end()) {
      left.push_back(l->second);
    }
    return s;
  }

  std::string binary = "/usr/sbin/iptables";
  // The targets that hold nothing of ours: RemoveOwnChain succeeds there and removes nothing.
  std::set<int64_t> withoutOwnChain;
  // What RemoveOwnChain leaves in a target's table, by "PID TABLE": its one line there.
  std::map<std::string, std::string> leftOver;
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;
  int aheadListings = 0;  // calls of ListHostTablesAhead
  // What ListDockerBridges answers: by default one of Docker's drops stands, as on Engine 28,
  // for an address outside every network of the tests' files.
  iptables::DockerBridges bridges = {{{"10.255.255.1", "br-ffffffffffff"}}, {}};
  int bridgeListings = 0;  // calls of ListDockerBridges

 private:
  Status record(const std::string& name, const std::string& args) {
    calls.push_back(name + "(" + args + ")");
    auto f = failures.find(name);
    if (f != failures.end()) return Error(f->second);
    return {};
  }
  static std::string describeRaw(const iptables::RawAcceptRule& r) {
    return fmt::format("{},{},{},{},{},{}{}{}", r.proto, r.source, r.destination, r.sourcePort,
                       r.destinationPort, r.comment,
                       r.inInterface.empty() ? "" : ",in=" + r.inInterface,
                       r.retired ? ",retired" : "");
  }
  static std::string describe(const iptables::RuleBatch& batch, const iptables::RuleStep& step) {
    if (const auto* r = std::get_if<iptables::StatefulRule>(&step)) {
      return "EnsureEstablishedRelated(" + r->chain + ")";
    }
    if (const auto* r = std::get_if<iptables::ForwardAcceptRule>(&step)) {
      return fmt::format("InsertForwardAccept({},{},{},{},{},{},{})", r->chain, r->source,
                         r->destination, r->proto, r->sourcePort, r->destinationPort, r->comment);
    }
    if (const auto* r = std::get_if<iptables::RawAcceptRule>(&step)) {
      return "InsertRawAccept(" + describeRaw(*r) + ")";
    }
    const auto& r = std::get<iptables::DnatRule>(step);
    if (!r.inInterface.empty()) {
      return fmt::format("InsertPreroutingRuleOnInterface({},{},{},{},{},{})", r.inInterface,
                         r.proto, r.destinationPort, r.toAddress, r.toPort, r.comment);
    }
    return fmt::format("InsertPreroutingRuleInContainer({},{},{},{},{},{},{})", batch.pid,
                       r.destination, r.proto, r.destinationPort, r.toAddress, r.toPort, r.comment);
  }
};

// Network namespaces by process id: the processes in `own` share the daemon's, the ones in
// `gone` cannot be looked at, one in `joined` shares the namespace of the process it maps to,
// every other one has a namespace of its own.
class FakeNetworkNamespaces : public NetworkNamespaces {
 public:
  Result<bool> SharesOwn(int64_t pid) const override {
    asked.push_back(pid);
    if (gone.count(pid)) return Errorf("stat /proc/{}/ns/net: no such file or directory", pid);
    return own.count(pid) > 0;
  }
  Result<NamespaceId> NamespaceOf(int64_t pid) const override {
    if (gone.count(pid)) return Errorf("stat /proc/{}/ns/net: no such file or directory", pid);
    if (own.count(pid)) return NamespaceId{1, 0};
    auto j = joined.find(pid);
    return NamespaceId{1, static_cast<uint64_t>(j == joined.end() ? pid : j->second)};
  }
  std::set<int64_t> own;
  std::set<int64_t> gone;
  std::map<int64_t, int64_t> joined;
  mutable std::vector<int64_t> asked;
};

// Records each flow whose connections are ended, as "policy: description", and answers with
// the count scripted for its policy (1 otherwise), or fails with the text scripted for it.
class FakeConnectionTable : public conntrack::ConnectionTable {
 public:
  Result<int> End(const conntrack::Flow& flow) override {
    ended.push_back(flow.policy + ": " + flow.Describe());
    if (auto f = failures.find(flow.policy); f != failures.end()) return Error(f->second);
    auto c = counts.find(flow.policy);
    return c == counts.end() ? 1 : c->second;
  }
  std::vector<std::string> ended;
  std::map<std::string, int> counts;
  std::map<std::string, std::string> failures;
};

}  // namespace corvane::firewall
