/*
 * Decodes the JSON bodies of Engine answers into plain structs and stops at the first value of an
 * unexpected type. The decoders share one path: ParseJSON() takes the whole body, a null document
 * gives an empty result, another wrong top-level type gives a TypeError, and then Member() and the
 * Read helpers fetch the fields. Nested objects and arrays that are absent or null count as not
 * said and leave the defaults in place. Results grow in local variables and are returned only at
 * the end, so a caller gets a complete result or an error, never half of one.
 */
#include "docker/answers.h"

#include "docker/json_decode.h"

namespace corvane::docker {

namespace {

// IPAM.Config of a network: each pool's subnet and gateway.
Status readPools(const nlohmann::json& item, NetworkSummary& out) {
  const nlohmann::json* ipam = Member(item, "IPAM");
  // Without IPAM, or below without Config, the network is still good: it stays in the list with no
  // pools.
  if (!ipam || ipam->is_null()) return Status();
  if (!ipam->is_object()) return TypeError(*ipam, "IPAM", "network.IPAM");
  const nlohmann::json* config = Member(*ipam, "Config");
  if (!config || config->is_null()) return Status();
  if (!config->is_array()) return TypeError(*config, "IPAM.Config", "[]network.IPAMConfig");
  for (const auto& pool : *config) {
    // Declared inside the loop, so that a subnet or gateway cannot carry over from the previous
    // pool.
    std::string subnet, gateway;
    // A null pool passes this test and goes on to the ReadString() calls like an object; a number,
    // string or array stops here.
    if (!pool.is_null() && !pool.is_object()) {
      return TypeError(pool, "a value", "network.IPAMConfig");
    }
    if (Status st = ReadString(pool, "Subnet", "IPAMConfig.Subnet", subnet); !st.ok()) return st;
    if (Status st = ReadString(pool, "Gateway", "IPAMConfig.Gateway", gateway); !st.ok()) {
      return st;
    }
    // Pools keep the order of the answer, and duplicates are kept too.
    out.pools.emplace_back(std::move(subnet), std::move(gateway));
  }
  return Status();
}

}  // namespace

// One bad entry fails the whole list: a body of [{"Name":"a"},5] gives the type error for 5, not a
// list that holds only "a".
Result<std::vector<NetworkSummary>> DecodeNetworkList(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  std::vector<NetworkSummary> networks;
  if (doc.value().is_null()) return networks;
  if (!doc.value().is_array()) return TypeError(doc.value(), "a value", "[]network.Summary");
  for (const auto& item : doc.value()) {
    NetworkSummary n;
    if (!item.is_null() && !item.is_object()) return TypeError(item, "a value", "network.Summary");
    if (Status st = ReadString(item, "Name", "network.Summary.Name", n.name); !st.ok()) {
      return st.error();
    }
    if (Status st = readPools(item, n); !st.ok()) return st.error();
    networks.push_back(std::move(n));
  }
  return networks;
}

Status DecodeNetworkCreate(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  // A null body is accepted as an answer that says nothing, so neither Id nor Warning is required
  // at this point.
  if (doc.value().is_null()) return Status();
  if (!doc.value().is_object()) {
    return TypeError(doc.value(), "a value", "network.CreateResponse");
  }
  std::string id, warning;  // read to check the answer, then dropped
  if (Status st = ReadString(doc.value(), "Id", "network.CreateResponse.Id", id); !st.ok()) {
    return st;
  }
  return ReadString(doc.value(), "Warning", "network.CreateResponse.Warning", warning);
}

namespace {

// NetworkSettings.Networks of an inspection: each network's fixed or current address, and its
// route fields.
Status readNetworks(const nlohmann::json& doc, ContainerState& out) {
  const nlohmann::json* settings = Member(doc, "NetworkSettings");
  // A container without network settings is no error: both maps stay empty and the rest of the
  // inspection is still decoded.
  if (!settings || settings->is_null()) return Status();
  if (!settings->is_object()) return TypeError(*settings, "NetworkSettings", "NetworkSettings");
  const nlohmann::json* networks = Member(*settings, "Networks");
  if (!networks || networks->is_null()) return Status();
  if (!networks->is_object()) {
    return TypeError(*networks, "NetworkSettings.Networks", "map[string]*network.EndpointSettings");
  }
  for (auto it = networks->begin(); it != networks->end(); ++it) {
    const nlohmann::json& ep = it.value();
    std::string fixed, current;
    EndpointRoute route;
    // A null endpoint skips the reads but still gets its entry in both maps, with empty addresses,
    // so the network's name is not lost.
    if (!ep.is_null()) {
      if (!ep.is_object()) return TypeError(ep, "a value", "network.EndpointSettings");
      if (Status s = ReadString(ep, "IPAddress", "EndpointSettings.IPAddress", current); !s) {
        return s;
      }
      if (Status s = ReadString(ep, "Gateway", "EndpointSettings.Gateway", route.gateway); !s) {
        return s;
      }
      if (Status s =
              ReadString(ep, "IPv6Gateway", "EndpointSettings.IPv6Gateway", route.ipv6Gateway);
          !s) {
        return s;
      }
      if (Status s = ReadInt64(ep, "GwPriority", "EndpointSettings.GwPriority", route.gwPriority);
          !s) {
        return s;
      }
      const nlohmann::json* ipam = Member(ep, "IPAMConfig");
      if (ipam && !ipam->is_null()) {
        if (!ipam->is_object()) return TypeError(*ipam, "IPAMConfig", "network.EndpointIPAMConfig");
        if (Status s = ReadString(*ipam, "IPv4Address", "EndpointIPAMConfig.IPv4Address", fixed);
            !s) {
          return s;
        }
      }
    }
    // The two maps share their keys but can differ in address. With a fixed address A and a
    // current one B, networks holds A and the route holds B; with no fixed one both hold B; with
    // only a fixed one, networks holds A and the route's address is empty.
    out.networks[it.key()] = fixed.empty() ? current : fixed;
    route.address = current;
    out.routes[it.key()] = std::move(route);
  }
  return Status();
}

}  // namespace

Result<ContainerState> DecodeContainerInspect(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  ContainerState state;
  if (doc.value().is_null()) return state;
  if (!doc.value().is_object())
    return TypeError(doc.value(), "a value", "container.InspectResponse");
  if (Status s = ReadString(doc.value(), "Id", "container.InspectResponse.Id", state.id); !s) {
    return s.error();
  }
  if (Status s = ReadString(doc.value(), "Name", "container.InspectResponse.Name", state.name);
      !s) {
    return s.error();
  }
  // Must come before State is looked at: an answer without State returns early below, and it still
  // has to carry its networks along with the ID and name.
  if (Status s = readNetworks(doc.value(), state); !s.ok()) return s.error();
  const nlohmann::json* st = Member(doc.value(), "State");
  if (!st || st->is_null()) return state;
  if (!st->is_object()) return TypeError(*st, "State", "container.State");
  // Set as soon as the object is there, even if it is empty. It lets a caller tell "not running"
  // from "not said", since running is false in both cases.
  state.hasState = true;
  if (Status s = ReadBool(*st, "Running", "State.Running", state.running); !s.ok()) {
    return s.error();
  }
  if (Status s = ReadInt64(*st, "Pid", "State.Pid", state.pid); !s.ok()) return s.error();
  if (Status s = ReadString(*st, "Status", "State.Status", state.status); !s.ok()) {
    return s.error();
  }
  return state;
}

Result<std::vector<ContainerSummary>> DecodeContainerList(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  std::vector<ContainerSummary> containers;
  if (doc.value().is_null()) return containers;
  if (!doc.value().is_array()) return TypeError(doc.value(), "a value", "[]container.Summary");
  for (const auto& item : doc.value()) {
    if (!item.is_null() && !item.is_object()) {
      return TypeError(item, "a value", "container.Summary");
    }
    ContainerSummary c;
    if (Status s = ReadString(item, "Id", "container.Summary.Id", c.id); !s) return s.error();
    if (Status s = ReadInt64(item, "Pid", "container.Summary.Pid", c.pid); !s) return s.error();
    const nlohmann::json* names = Member(item, "Names");
    // A container without Names stays in the list with no names, so users of the result cannot
    // count on a first element.
    if (names && !names->is_null()) {
      if (!names->is_array()) return TypeError(*names, "container.Summary.Names", "[]string");
      for (const auto& n : *names) {
        // Stricter than for the array itself: a null Names is skipped, but a null inside it is not
        // a string and fails the whole list.
        if (!n.is_string()) return TypeError(n, "container.Summary.Names", "string");
        c.names.push_back(n.get<std::string>());
      }
    }
    containers.push_back(std::move(c));
  }
  return containers;
}

Result<std::string> DecodeFirewallBackend(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  std::string driver;
  // An empty driver is a success, returned for a null body and for an absent or null
  // FirewallBackend; only malformed JSON or a wrong type is an error.
  if (doc.value().is_null()) return driver;
  if (!doc.value().is_object()) return TypeError(doc.value(), "a value", "system.Info");
  const nlohmann::json* fw = Member(doc.value(), "FirewallBackend");
  if (!fw || fw->is_null()) return driver;
  if (!fw->is_object()) return TypeError(*fw, "FirewallBackend", "system.FirewallInfo");
  if (Status s = ReadString(*fw, "Driver", "FirewallInfo.Driver", driver); !s.ok()) {
    return s.error();
  }
  return driver;
}

}  // namespace corvane::docker
