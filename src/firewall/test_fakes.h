#pragma once

// Recording fakes of the Docker Engine and the packet filter for the pass's tests.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "docker/engine.h"
#include "iptables/packet_filter.h"

namespace corvane::firewall {

// Calls are recorded as "Name(arg,arg,...)". An operation fails with the text scripted for its
// name in `failures`.
class FakeEngine : public docker::Engine {
 public:
  Status EnsureNetwork(const Context& ctx, const config::NetworkConfig& n) override {
    noteContext(ctx);
    return record("EnsureNetwork", n.NetworkName);
  }
  Status ConnectContainer(const Context& ctx, const std::string& container,
                          const std::string& network, const std::string& ip) override {
    noteContext(ctx);
    connectHadDeadline = ctx.Deadline().has_value();
    return record("ConnectContainer", fmt::format("{},{},{}", container, network, ip));
  }
  docker::ContainerWait WaitForContainerRunning(const Context& ctx, const std::string& container,
                                                Duration timeout) override {
    waitContexts.push_back(ctx);
    docker::ContainerWait w;
    w.running = record("WaitForContainerRunning",
                       fmt::format("{},{}s", container, timeout.count() / 1000000000));
    auto seen = inspections.find(container);
    if (seen != inspections.end()) w.lastSeen = seen->second;
    return w;
  }
  Result<int64_t> GetContainerPID(const Context& ctx, const std::string& container) override {
    noteContext(ctx);
    Status s = record("GetContainerPID", container);
    if (!s) return s.error();
    return pid;
  }

  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;
  std::vector<Context> waitContexts;
  // What the wait's last inspection showed, by container; none when absent.
  std::map<std::string, docker::ContainerInfo> inspections;
  bool connectHadDeadline = false;
  bool passContextHadDeadline = false;
  int64_t pid = 4242;

 private:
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
  Status EnsureIPForward() override { return record("EnsureIPForward", ""); }
  Status EnsureEstablishedRelated(const std::string& chain) override {
    return record("EnsureEstablishedRelated", chain);
  }
  Status InsertForwardAccept(const std::string& chain, const std::string& sourceIP,
                             const std::string& targetIP, const std::string& proto,
                             const std::string& sourcePort, const std::string& targetPort,
                             const std::string& comment) override {
    return record("InsertForwardAccept",
                  fmt::format("{},{},{},{},{},{},{}", chain, sourceIP, targetIP, proto, sourcePort,
                              targetPort, comment));
  }
  Status InsertPreroutingRuleInContainer(int64_t pid, const std::string& sourceIP,
                                         const std::string& proto, const std::string& sourcePort,
                                         const std::string& targetIP, const std::string& targetPort,
                                         const std::string& comment) override {
    return record("InsertPreroutingRuleInContainer",
                  fmt::format("{},{},{},{},{},{},{}", pid, sourceIP, proto, sourcePort, targetIP,
                              targetPort, comment));
  }
  Status InsertPreroutingRuleOnInterface(const std::string& iface, const std::string& proto,
                                         const std::string& sourcePort, const std::string& targetIP,
                                         const std::string& targetPort,
                                         const std::string& comment) override {
    return record(
        "InsertPreroutingRuleOnInterface",
        fmt::format("{},{},{},{},{},{}", iface, proto, sourcePort, targetIP, targetPort, comment));
  }

  std::string binary = "/usr/sbin/iptables";
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;

 private:
  Status record(const std::string& name, const std::string& args) {
    calls.push_back(name + "(" + args + ")");
    auto f = failures.find(name);
    if (f != failures.end()) return Error(f->second);
    return {};
  }
};

}  // namespace corvane::firewall
