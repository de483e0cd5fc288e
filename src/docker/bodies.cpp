/*
 * Builds the JSON texts that go to the Engine as filter values and request bodies. Each function
 * fills an ordered_json, which keeps keys in the order they are inserted, and returns it as text
 * through DumpJSON. The API version matters where the accepted form differs between Engines, so
 * callers pass the version in use. Addresses and names are copied in without any check.
 */
#include "docker/bodies.h"

#include <nlohmann/json.hpp>

#include "docker/json_decode.h"
#include "docker/version.h"

namespace corvane::docker {

using nlohmann::ordered_json;

std::string NameFilter(const std::string& name, const std::string& version) {
  ordered_json filters = ordered_json::object();
  if (VersionLess(version, "1.22")) {
    // array() is spelled out because a brace list with a single element may otherwise be taken as
    // the element itself.
    filters["name"] = ordered_json::array({name});
  } else {
    filters["name"] = ordered_json::object({{name, true}});
  }
  return DumpJSON(filters);
}

std::string RunningFilter() {
  ordered_json filters = ordered_json::object();
  filters["status"] = ordered_json::array({"running"});
  return DumpJSON(filters);
}

std::string CreateNetworkBody(const std::string& name, const std::string& subnet,
                              const std::string& gateway, const std::string& version) {
  ordered_json ipamConfig = ordered_json::object();
  ipamConfig["Subnet"] = subnet;
  ipamConfig["Gateway"] = gateway;
  ordered_json ipam = ordered_json::object();
  ipam["Driver"] = "";
  ipam["Options"] = nullptr;
  // The network gets exactly one address pool; an empty subnet or gateway would be sent as an
  // empty string and not left out.
  ipam["Config"] = ordered_json::array({ipamConfig});

  ordered_json body = ordered_json::object();
  body["Driver"] = "bridge";
  body["Scope"] = "";
  body["IPAM"] = ipam;
  body["Internal"] = false;
  body["Attachable"] = true;
  body["Ingress"] = false;
  body["ConfigOnly"] = false;
  body["ConfigFrom"] = nullptr;
  body["Options"] = nullptr;
  body["Labels"] = ordered_json::object({{kManagedByLabel, kManagedByValue}});
  body["Name"] = name;
  // Depends on the version passed in: "1.43" gets the key, "1.44" does not.
  if (VersionLess(version, "1.44")) body["CheckDuplicate"] = true;
  return DumpJSON(body);
}

std::string ConnectBody(const std::string& container, const std::string& ip) {
  ordered_json endpoint = ordered_json::object();
  // This is the one endpoint setting that carries a caller's value; the remaining ones are sent as
  // null, zero or empty.
  endpoint["IPAMConfig"] = ordered_json::object({{"IPv4Address", ip}});
  endpoint["Links"] = nullptr;
  endpoint["Aliases"] = nullptr;
  endpoint["MacAddress"] = "";
  endpoint["DriverOpts"] = nullptr;
  endpoint["GwPriority"] = 0;
  endpoint["NetworkID"] = "";
  endpoint["EndpointID"] = "";
  endpoint["Gateway"] = "";
  endpoint["IPAddress"] = "";
  endpoint["IPPrefixLen"] = 0;
  endpoint["IPv6Gateway"] = "";
  endpoint["GlobalIPv6Address"] = "";
  endpoint["GlobalIPv6PrefixLen"] = 0;
  endpoint["DNSNames"] = nullptr;

  ordered_json body = ordered_json::object();
  body["Container"] = container;
  body["EndpointConfig"] = endpoint;
  return DumpJSON(body);
}

}  // namespace corvane::docker
