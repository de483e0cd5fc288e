/*
 * Checks values of the configuration before they go into iptables rules, and words the reason for
 * each refusal. The single-value checks return nothing for a usable value, and CheckPolicy gathers
 * their answers into a list of problems under the keys of the file. RuleAddress differs in that it
 * also returns the normalised text, and CheckAddressEntry keeps only its error. The functions hold
 * no state between calls, apart from the constant protocol list.
 */
#include "validate/validate.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/quote.h"
#include "config/address.h"

namespace corvane::validate {
namespace {

// A byte below 0x20, DEL, or the UTF-8 form of a C1 control (U+0080 to U+009F).
bool holdsControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
    // so below 0x20, and refuse every non-ASCII letter.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8, 0xc2 only ever begins a two-byte character, so this cannot match in the middle of
    // another one. U+0085 is c2 85 and is caught, while the no-break space, c2 a0, passes.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool isMappedIPv4(const config::IPAddress& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.v6 && std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin());
}

}  // namespace

std::string Problem::Text() const { return fmt::format("{} {}: {}", key, Quote(value), reason); }

std::optional<std::string> CommentProblem(std::string_view comment) {
  if (holdsControl(comment)) return "a rule comment cannot hold a control character";
  // The limit counts bytes, not characters: 256 bytes pass, and a text with accented letters
  // reaches the limit with fewer characters.
  if (comment.size() > kMaxCommentBytes) {
    return fmt::format("a rule comment holds at most {} bytes, this one {}", kMaxCommentBytes,
                       comment.size());
  }
  return std::nullopt;
}

std::optional<std::string> InterfaceNameProblem(std::string_view name) {
  if (name.empty()) return "an interface name cannot be empty";
  // Linux keeps the name in 16 bytes including the closing NUL, which leaves 15.
  if (name.size() > 15) {
    return fmt::format("an interface name holds at most 15 bytes, this one {}", name.size());
  }
  if (name == "." || name == "..") return "not an interface name";
  if (name.front() == '-') return "an interface name cannot begin with \"-\"";
  // iptables takes "+" alone for any interface and lists its rule without one, so the rule
  // would reach every interface and never be recognised again.
  if (name == "+") {
    return "\"+\" alone stands for every interface; name the host interface, or the start of "
           "its name followed by \"+\"";
  }
  for (char c : name) {
    if (c == '/' || c == ':' || c == '"' || c == '\'' || c == ' ' || c == '\\') {
      return fmt::format("an interface name cannot hold {}", Quote(std::string_view(&c, 1)));
    }
  }
  // The loop above has refused the space already; this catches tabs, newlines and the other
  // controls.
  if (holdsControl(name)) return "an interface name cannot hold white space or a control character";
  return std::nullopt;
}

std::optional<std::string> PortProblem(int64_t port) {
  if (port < 0 || port > 65535) return "not a port (0 to 65535)";
  return std::nullopt;
}

const std::vector<std::string_view>& KnownProtocols() {
  // Built once on the first call, so the returned reference stays valid for later callers; the
  // views point at string literals.
  static const std::vector<std::string_view> known = {"tcp", "udp", "sctp", "dccp"};
  return known;
}

std::optional<std::string> ProtoProblem(std::string_view proto) {
  if (proto.empty()) return std::nullopt;
  const auto& known = KnownProtocols();
  // The match is exact, so "TCP" is refused, and the message therefore mentions lower case.
  if (std::find(known.begin(), known.end(), proto) != known.end()) return std::nullopt;
  return fmt::format("not a protocol with ports ({}), written in lower case",
                     fmt::join(known, ", "));
}

Result<std::string> RuleAddress(std::string_view ip) {
  if (ip.empty()) return Error("no address given");
  if (std::optional<config::IPAddress> a = config::ParseIPAddress(ip)) {
    // A mapped address is parsed as IPv6 but still names an IPv4 host, so it is let through before
    // the IPv6 refusal.
    if (!a->v6 || isMappedIPv4(*a)) return a->String();
    return Error("an IPv6 address; the rules are IPv4 only");
  }
  if (ip.find('/') != std::string_view::npos) {
    Result<config::IPNetwork> net = config::ParseIPNetwork(ip);
    if (!net.ok()) return Errorf("not an IPv4 block: {}", net.error());
    // This has to come before the /32 test, which would otherwise take an IPv6 /32, a huge block,
    // for a single address.
    if (net.value().base.v6) return Error("an IPv6 block; the rules are IPv4 only");
    // Dropping the "/32" gives one host a single spelling and lets IsBlock tell a block by its
    // slash alone.
    if (net.value().prefixLength == 32) return net.value().base.String();
    return net.value().String();
  }
  return Error("not an IPv4 address in dotted decimal, nor an IPv4 block");
}

bool IsBlock(std::string_view ruleAddress) {
  return ruleAddress.find('/') != std::string_view::npos;
}

bool PlacesRules(const config::PolicyConfig& policy) {
  return !policy.From.empty() || policy.Nat == "dnat";
}

std::vector<Problem> CheckPolicy(const config::PolicyConfig& p) {
  std::vector<Problem> problems;
  // A policy without rules is not looked at further, so even a port out of range in it goes
  // unreported.
  if (!PlacesRules(p)) return problems;
  // Does nothing when there is no reason, so a check's answer can be passed straight in. The order
  // of the calls below is the order of the problems.
  auto add = [&problems](std::string key, std::string value, std::optional<std::string> why) {
    if (why) problems.push_back(Problem{std::move(key), std::move(value), std::move(*why)});
  };
  add("service_name", p.ServiceName,
      holdsControl(p.ServiceName)
          ? std::optional<std::string>("part of the rule comment, which cannot hold a "
                                       "control character")
          : std::nullopt);
  add("name", p.Name,
      holdsControl(p.Name)
          ? std::optional<std::string>("part of the rule comment, which cannot hold "
                                       "a control character")
          : std::nullopt);
  // The separator counts too: a name of 100 bytes and a service name of 155 make 256 and pass,
  // while one byte more is refused.
  std::string comment = p.Name.empty() ? p.ServiceName : p.Name + "-" + p.ServiceName;
  // Called only for a comment over the limit, because control characters in either part have been
  // reported under their own keys above.
  if (comment.size() > kMaxCommentBytes) add("comment", comment, CommentProblem(comment));
  add("port", std::to_string(p.Port), PortProblem(p.Port));
  add("proto", p.Proto, ProtoProblem(p.Proto));
  // With no source set, PlacesRules above leaves only a dnat policy here. An empty interface is
  // skipped because InterfaceNameProblem would refuse it.
  if (p.From.empty() && !p.Iface.empty()) add("iface", p.Iface, InterfaceNameProblem(p.Iface));
  if (config::IsIP(p.From)) {
    std::optional<config::IPAddress> a = config::ParseIPAddress(p.From);
    const uint8_t* b = a->v6 ? a->bytes.data() + 12 : a->bytes.data();
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
      add("from", p.From,
          std::string("0.0.0.0 would stand for the block 0.0.0.0/24, which sends nothing; name "
                      "the hosts or blocks to admit"));
    }
  }
  return problems;
}

std::vector<Problem> CheckNetwork(const config::NetworkConfig& network) {
  std::vector<Problem> problems;
  if (Result<config::IPNetwork> subnet = network.ParseCIDR(); !subnet.ok()) {
    problems.push_back(Problem{"subnet", network.Subnet, subnet.error().text()});
  }
  // The gateway is optional, but a bad subnet found above is still returned.
  if (network.Gateway.empty()) return problems;
  std::optional<config::IPAddress> gateway = config::ParseIPAddress(network.Gateway);
  if (!gateway) {
    // Added beside a subnet problem, if there is one, so both mistakes show in one run.
    problems.push_back(Problem{"gateway", network.Gateway, "not an IP address"});
  } else if (Result<config::IPNetwork> subnet = network.ParseCIDR();
             subnet.ok() && !subnet.value().Contains(*gateway)) {
    // The Engine refuses to create such a network, and an existing one has another gateway.
    problems.push_back(
        Problem{"gateway", network.Gateway, "outside the subnet " + subnet.value().String()});
  }
  return problems;
}

std::optional<Problem> CheckAddressEntry(const config::IPConfig& entry) {
  Result<std::string> address = RuleAddress(entry.IP);
  if (address.ok()) return std::nullopt;
  return Problem{"ip", entry.IP, address.error().text()};
}

}  // namespace corvane::validate
