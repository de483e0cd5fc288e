#include "iptables/listing.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "iptables/protocol.h"

namespace corvane::iptables {
namespace {

constexpr const char* kAnyAddress = "0.0.0.0/0";
constexpr const char* kAnyInterface = "*";

bool isSpace(char c) { return c == ' ' || c == '\t'; }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The next run of non-blank characters from `pos` on; empty at the end of the line.
std::string_view nextField(std::string_view line, size_t& pos) {
  while (pos < line.size() && isSpace(line[pos])) ++pos;
  size_t start = pos;
  while (pos < line.size() && !isSpace(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (std::string_view w = nextField(text, pos); !w.empty(); w = nextField(text, pos)) {
    out.emplace_back(w);
  }
  return out;
}

// A packet or byte counter of a verbose listing: "0", "12K", "3M".
bool isCounter(std::string_view s) {
  if (!s.empty() && std::string_view("KMGTPEZY").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return allDigits(s);
}

// The fragment column: "--", "-f", "!f" or "!-".
bool isFragmentColumn(std::string_view s) {
  return s.size() == 2 && (s[0] == '-' || s[0] == '!') && (s[1] == '-' || s[1] == 'f');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "!" and `text`, built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) about a
// literal + std::string here.
std::string negation(const std::string& text) {
  std::string out = "!";
  out += text;
  return out;
}

// A decimal text without leading zeros, or the text itself when it is not a small number.
std::string canonicalNumber(std::string_view s) {
  if (!allDigits(s) || s.size() > 9) return std::string(s);
  return std::to_string(std::stoul(std::string(s)));
}

// The IPv4 form of an IPv4-mapped IPv6 address or prefix ("::ffff:10.0.0.7",
// "::ffff:10.0.0.0/120"), which iptables takes for that IPv4 address; nothing for other texts.
std::optional<std::string> unmapped(std::string_view text) {
  std::string addr(text.substr(0, text.find('/')));
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) {
    return std::nullopt;
  }
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
  std::string out = buf;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view len = text.substr(slash + 1);
    if (!allDigits(len) || len.size() > 3) return std::nullopt;
    int bits = std::stoi(std::string(len));
    if (bits < 96 || bits > 128) return std::nullopt;
    out += "/" + std::to_string(bits - 96);
  }
  return out;
}

// An IPv4 address or prefix as iptables prints it: the network address, then "/LEN" unless
// the prefix is /32 (a non-contiguous mask stays dotted). An IPv4-mapped address counts as
// its IPv4 form, and "!ADDRESS" as the negation of its form. Other texts stay as they are.
std::string printedAddress(std::string_view text) {
  if (text.starts_with("!")) return negation(printedAddress(text.substr(1)));
  if (std::optional<std::string> v4 = unmapped(text)) return printedAddress(*v4);
  std::string addr(text.substr(0, text.find('/')));
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return std::string(text);
  uint32_t mask = 0xffffffffu;
  std::string maskText;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string m(text.substr(slash + 1));
    in_addr dotted{};
    if (allDigits(m) && m.size() <= 2 && std::stoi(m) <= 32) {
      int len = std::stoi(m);
      mask = len == 0 ? 0 : 0xffffffffu << (32 - len);
    } else if (inet_pton(AF_INET, m.c_str(), &dotted) == 1) {
      mask = ntohl(dotted.s_addr);
    } else {
      return std::string(text);
    }
  }
  int len = 0;
  while (len < 32 && (mask & (0x80000000u >> len))) ++len;
  bool contiguous = len == 32 || (mask << len) == 0;
  in_addr net{};
  net.s_addr = htonl(ntohl(a.s_addr) & mask);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &net, buf, sizeof buf);
  std::string out = buf;
  if (!contiguous) {
    in_addr m{};
    m.s_addr = htonl(mask);
    inet_ntop(AF_INET, &m, buf, sizeof buf);
    return out + "/" + buf;
  }
  if (len == 32) return out;
  return out + "/" + std::to_string(len);
}

// A port or port range as iptables prints it after "dpt:"/"dpts:": "80", "1000:2000"; a
// range of one port is that port.
std::string printedPort(std::string_view text) {
  if (allDigits(text)) return canonicalNumber(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string_view lo = text.substr(0, colon), hi = text.substr(colon + 1);
  if ((!lo.empty() && !allDigits(lo)) || (!hi.empty() && !allDigits(hi))) return std::string(text);
  std::string from = lo.empty() ? "0" : canonicalNumber(lo);
  std::string to = hi.empty() ? "65535" : canonicalNumber(hi);
  return from == to ? from : from + ":" + to;
}

// The values of the words that start with one of `prefixes`, in order.
std::vector<std::string> valuesOf(const ListedRule& rule,
                                  std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  for (const std::string& w : rule.matches) {
    for (std::string_view p : prefixes) {
      if (w.starts_with(p)) {
        out.push_back(w.substr(p.size()));
        break;
      }
    }
  }
  return out;
}

// The rule shows exactly the port `want` (none when `want` is empty).
bool portEquals(const ListedRule& rule, std::string_view single, std::string_view range,
                const std::string& want) {
  std::vector<std::string> shown = valuesOf(rule, {single, range});
  if (want.empty()) return shown.empty();
  return shown.size() == 1 && printedPort(shown[0]) == printedPort(want);
}

}  // namespace

std::optional<ListedRule> ParseListedRule(std::string_view line) {
  size_t pos = 0;
  ListedRule rule;
  std::string_view num = nextField(line, pos);
  if (!allDigits(num)) return std::nullopt;
  rule.num = num;
  // The columns up to the addresses: where the fragment column stands tells the form (with or
  // without "-v") and whether the target column is blank.
  std::string_view f[9];
  size_t ends[9];
  for (size_t i = 0; i < 9; ++i) {
    f[i] = nextField(line, pos);
    ends[i] = pos;
  }
  size_t opt = 0;
  while (opt < 5 && !isFragmentColumn(f[opt])) ++opt;
  bool verbose = opt >= 3;
  if (opt == 0 || opt == 5 || (verbose && (!isCounter(f[0]) || !isCounter(f[1])))) {
    return std::nullopt;
  }
  size_t first = verbose ? 2 : 0;  // the target, or the protocol when the target is blank
  bool hasTarget = opt - first == 2;
  if (hasTarget) rule.target = f[first];
  rule.prot = f[opt - 1];
  rule.opt = f[opt];
  size_t next = opt + 1;
  if (verbose) {
    rule.in = std::string(f[next]);
    rule.out = std::string(f[next + 1]);
    next += 2;
  }
  if (next + 1 >= 9) return std::nullopt;
  rule.source = f[next];
  rule.destination = f[next + 1];
  pos = ends[next + 1];
  if (rule.source.empty() || rule.destination.empty()) return std::nullopt;

  // iptables prints a comment as " /* TEXT */" with TEXT unescaped, so TEXT may hold blanks
  // and even "*/": it runs from the first "/* " to the last " */" that ends a word.
  std::string_view rest = line.substr(pos);
  size_t open = std::string_view::npos;
  for (size_t i = rest.find("/* "); i != std::string_view::npos; i = rest.find("/* ", i + 1)) {
    if (i == 0 || isSpace(rest[i - 1])) {
      open = i;
      break;
    }
  }
  size_t close = std::string_view::npos;
  if (open != std::string_view::npos) {
    for (size_t i = open + 3; i + 3 <= rest.size(); ++i) {
      if (rest.substr(i, 3) == " */" && (i + 3 == rest.size() || isSpace(rest[i + 3]))) close = i;
    }
  }
  if (close != std::string_view::npos) {
    rule.comment = std::string(rest.substr(open + 3, close - open - 3));
    rule.matches = words(rest.substr(0, open));
    for (std::string& w : words(rest.substr(close + 3))) rule.matches.push_back(std::move(w));
  } else {
    rule.matches = words(rest);
  }
  return rule;
}

namespace {

// The words of `rule` other than the protocol's own, its ports and its DNAT target, in order.
std::vector<std::string> wordsBeyondTheRule(const ListedRule& rule, const std::string& proto,
                                            const ProtocolLookup& lookup) {
  std::vector<std::string> out;
  bool protocolWordSeen = false;
  // The protocol's own word is one iptables prints itself, or the wanted name as written;
  // so no other word is looked up in the system's table.
  const std::string wanted = ProtocolNumber(proto, lookup);
  const std::string wantedName = lower(proto);
  for (const std::string& w : rule.matches) {
    if (!protocolWordSeen && (KnownProtocolNumber(w) == wanted || lower(w) == wantedName)) {
      protocolWordSeen = true;
      continue;
    }
    bool own = false;
    for (std::string_view p : {"spt:", "spts:", "dpt:", "dpts:", "to:"})
      own = own || w.starts_with(p);
    if (!own) out.push_back(w);
  }
  return out;
}

// The parts of an exact comparison that the field comparisons below leave open.
bool nothingElse(const RuleFields& want, const ListedRule& rule, const ProtocolLookup& lookup) {
  if (!rule.in || !rule.out || rule.opt != "--") return false;
  if (*rule.in != want.inInterface.value_or(kAnyInterface) || *rule.out != kAnyInterface) {
    return false;
  }
  if (!want.toDestination && !valuesOf(rule, {"to:"}).empty()) return false;
  if (rule.comment.has_value() != (want.comment.has_value() || want.anyComment)) return false;
  return wordsBeyondTheRule(rule, want.proto.value_or("all"), lookup) == want.otherMatches;
}

}  // namespace

// The value a field is compared with: its own, or in an exact comparison what a rule without
// that match shows; nothing when the field is not compared.
const std::string* compared(const std::optional<std::string>& field, bool exact,
                            const std::string& absent) {
  if (field) return &*field;
  return exact ? &absent : nullptr;
}

bool Matches(const RuleFields& want, const ListedRule& rule, const ProtocolLookup& lookup) {
  static const std::string kNone, kAll = "all", kAny = kAnyAddress;
  const bool exact = want.exact;
  if (const std::string* t = compared(want.target, exact, kNone); t && rule.target != *t) {
    return false;
  }
  if (const std::string* p = compared(want.proto, exact, kAll);
      p && ProtocolNumber(rule.prot, lookup) != ProtocolNumber(*p, lookup)) {
    return false;
  }
  if (const std::string* a = compared(want.source, exact, kAny);
      a && printedAddress(rule.source) != printedAddress(*a)) {
    return false;
  }
  if (const std::string* a = compared(want.destination, exact, kAny);
      a && printedAddress(rule.destination) != printedAddress(*a)) {
    return false;
  }
  if (const std::string* port = compared(want.sourcePort, exact, kNone);
      port && !portEquals(rule, "spt:", "spts:", *port)) {
    return false;
  }
  if (const std::string* port = compared(want.destinationPort, exact, kNone);
      port && !portEquals(rule, "dpt:", "dpts:", *port)) {
    return false;
  }
  if (want.toDestination) {
    std::vector<std::string> to = valuesOf(rule, {"to:"});
    if (to.size() != 1 || to[0] != *want.toDestination) return false;
  }
  if (want.comment && rule.comment != *want.comment) return false;
  return !exact || nothingElse(want, rule, lookup);
}

RuleKey KeyOf(const ListedRule& rule) {
  return RuleKey{rule.target, ProtocolNumber(rule.prot), printedAddress(rule.source),
                 printedAddress(rule.destination)};
}

std::optional<RuleKey> KeyOf(const RuleFields& want) {
  if (!want.exact) return std::nullopt;
  return RuleKey{want.target.value_or(""), ProtocolNumber(want.proto.value_or("all")),
                 printedAddress(want.source.value_or(kAnyAddress)),
                 printedAddress(want.destination.value_or(kAnyAddress))};
}

std::vector<std::string> MatchingLineNumbers(std::string_view listing, const RuleFields& want) {
  std::vector<std::string> out;
  for (const ListedRule& rule : ParseListing(listing)) {
    if (Matches(want, rule)) out.push_back(rule.num);
  }
  return out;
}

std::vector<ListedRule> ParseListing(std::string_view listing) {
  std::vector<ListedRule> out;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    if (std::optional<ListedRule> rule = ParseListedRule(listing.substr(start, end - start))) {
      out.push_back(std::move(*rule));
    }
    start = end + 1;
  }
  return out;
}

namespace {

// Docker names its bridges docker0 (the default one), docker_gwbridge (swarm) and br-ID.
bool isDockersBridge(const std::optional<std::string>& iface) {
  if (!iface) return false;
  std::string_view name = *iface;
  if (name.starts_with("!")) name.remove_prefix(1);
  return name.starts_with("docker") || name.starts_with("br-");
}

}  // namespace

bool IsDockers(const ListedRule& rule) {
  if (rule.target.starts_with("DOCKER")) return true;
  // Docker's rules carry no comment; the daemon's raw accepts name a bridge and carry one.
  if (!rule.comment && (isDockersBridge(rule.in) || isDockersBridge(rule.out))) return true;
  RuleFields bareReturn;
  bareReturn.exact = true;
  bareReturn.target = "RETURN";
  return Matches(bareReturn, rule);
}

bool IsDockersRawDrop(const ListedRule& rule) {
  return rule.target == "DROP" && rule.in && rule.in->starts_with("!") && isDockersBridge(rule.in);
}

}  // namespace corvane::iptables
