/*
 * Checks the decoder through Decode alone, on JSON held in memory. Successful cases are turned
 * into text by describe and compared as a whole, so an unexpected entry or field fails a case just
 * as a missing one does. Failing cases compare the error, in full by expectFails or by a
 * distinctive part where the wording comes from the JSON reader. The tables cover key matching,
 * nulls, repeats, number ranges, invalid text and broken or very deep input.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"

namespace corvane::config {
namespace {

using namespace std::string_literals;

// One line per entry, sorted for the maps, in file order for the policies, with the fields
// that are not empty or 0: `networks["a"] {network_name="n"}`.
std::string describe(const NetworksConfig& cfg) {
  // Joins the pairs in the order given. Fields are left out when empty, so the result cannot tell
  // an absent field from one set to "".
  auto fields = [](std::vector<std::pair<const char*, std::string>> kv) {
    std::string out = "{";
    for (auto& [k, v] : kv) {
      if (v.empty()) continue;
      // A size above 1 means that a field already follows the brace, so a space is due; the first
      // field gets none.
      if (out.size() > 1) out += ' ';
      // The debug format quotes and escapes the value, so a tab shows as \t and stray blanks are
      // visible inside the quotes.
      out += fmt::format("{}={:?}", k, v);
    }
    return out + "}";
  };
  // Collects the lines of both maps first; the policies join after the sort.
  std::vector<std::string> maps;
  for (const auto& [label, n] : cfg.Networks) {
    maps.push_back(fmt::format(
        "networks[{:?}] {}", label,
        fields({{"network_name", n.NetworkName}, {"subnet", n.Subnet}, {"gateway", n.Gateway}})));
  }
  for (const auto& [addr, e] : cfg.IPs) {
    maps.push_back(fmt::format("ips[{:?}] {}", addr,
                               fields({{"ip", e.IP},
                                       {"container_name", e.ContainerName},
                                       {"selector", e.Selector},
                                       {"service_name", e.ServiceName}})));
  }
  // The maps have no fixed iteration order, so their lines are sorted to make the text repeatable;
  // "ips" lines come before "networks" lines. The policies are added afterwards because their
  // order is part of the result, and as text "policies[10]" would sort before "policies[2]".
  std::sort(maps.begin(), maps.end());
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const PolicyConfig& p = cfg.Policies[i];
    // A port of 0 is passed as empty text and so left out, which makes an explicit 0 look the same
    // as no port.
    maps.push_back(fmt::format("policies[{}] {}", i,
                               fields({{"service_name", p.ServiceName},
                                       {"container_name", p.ContainerName},
                                       {"selector", p.Selector},
                                       {"from", p.From},
                                       {"to", p.To},
                                       {"port", p.Port == 0 ? "" : std::to_string(p.Port)},
                                       {"proto", p.Proto},
                                       {"name", p.Name},
                                       {"iface", p.Iface},
                                       {"nat", p.Nat}})));
  }
  std::string out;
  // Each entry ends in a newline, and an empty model gives the empty string, which is what the
  // rows expecting "" compare with.
  for (const auto& line : maps) out += line + "\n";
  return out;
}

// A row for expectDecodes: JSON that must be accepted, and the model it must give.
struct Decoded {
  const char* what;
  std::string json;
  std::string model;  // describe() of the result
};

// Decodes each row and compares the description of the whole model. A rejected row is recorded
// with its error and the loop goes on, so one failure does not hide those after it.
void expectDecodes(const std::vector<Decoded>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConfigPtr> cfg = Decode(c.json);
    if (!cfg.ok()) {
      ADD_FAILURE() << cfg.error().text();
      continue;
    }
    EXPECT_EQ(describe(*cfg.value()), c.model);
  }
}

// A row for expectFails: JSON that must be refused, with a message that is fixed in full.
struct Failing {
  const char* what;
  std::string json;
  std::string error;  // the whole error text
};

// The counterpart of expectDecodes. If a row is accepted by mistake, the model it gave is printed,
// which shows how the text was understood.
void expectFails(const std::vector<Failing>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConfigPtr> cfg = Decode(c.json);
    if (cfg.ok()) {
      ADD_FAILURE() << "decoded: " << describe(*cfg.value());
      continue;
    }
    EXPECT_EQ(cfg.error().text(), c.error);
  }
}

// Objects without content, and null for the file or for each part, all give the same empty model.
// In the full file the expected lines follow the order of describe, addresses before networks, and
// not that of the JSON. The last row shows that escapes are resolved but blanks around labels and
// values are kept.
TEST(DecodeTest, WholeFile) {
  expectDecodes({
      {"empty object", "{}", ""},
      {"top-level null", "null", ""},
      {"null with white space", " \t\r\n null \n", ""},
      {"object with white space", "\n {\n } \r\n", ""},
      {"all parts null", R"({"networks":null,"ips":null,"policies":null})", ""},
      {"a full file", R"({
        "networks": {"backend": {"network_name": "net-b", "subnet": "172.20.0.0/16",
                                 "gateway": "172.20.0.1"}},
        "ips": {"172.20.0.2": {"ip": "172.20.0.2", "container_name": "web-1",
                               "selector": "web", "service_name": "web"}},
        "policies": [
          {"service_name": "web", "from": "web", "to": "db", "port": 5432, "proto": "tcp",
           "name": "pg"},
          {"service_name": "gw", "container_name": "edge", "selector": "edge", "to": "web",
           "port": 8080, "iface": "eth0", "nat": "dnat"}
        ]})",
       "ips[\"172.20.0.2\"] {ip=\"172.20.0.2\" container_name=\"web-1\" selector=\"web\" "
       "service_name=\"web\"}\n"
       "networks[\"backend\"] {network_name=\"net-b\" subnet=\"172.20.0.0/16\" "
       "gateway=\"172.20.0.1\"}\n"
       "policies[0] {service_name=\"web\" from=\"web\" to=\"db\" port=\"5432\" proto=\"tcp\" "
       "name=\"pg\"}\n"
       "policies[1] {service_name=\"gw\" container_name=\"edge\" selector=\"edge\" to=\"web\" "
       "port=\"8080\" iface=\"eth0\" nat=\"dnat\"}\n"},
      {"texts as written after unescaping",
       R"({"networks":{" Lab ":{"network_name":" Net\t\u00e9\/x ","subnet":""}}})",
       "networks[\" Lab \"] {network_name=\" Net\\t\u00e9/x \"}\n"},
  });
}

TEST(DecodeTest, KeysMatchFieldsExactlyThenByCaseFolding) {
  expectDecodes({
      {"Networks", R"({"Networks":{"a":{}}})", "networks[\"a\"] {}\n"},
      {"NETWORKS", R"({"NETWORKS":{"a":{}}})", "networks[\"a\"] {}\n"},
      {"mixed case in entries",
       R"({"networks":{"a":{"Network_Name":"n","SUBNET":"s","GateWay":"g"}},
           "ips":{"x":{"IP":"i","Container_Name":"c","SeLeCtOr":"s","SERVICE_NAME":"v"}},
           "POLICIES":[{"From":"f","TO":"t","Port":1,"Proto":"p","NAME":"n","Iface":"i",
                        "NAT":"d","Service_Name":"s","CONTAINER_NAME":"c","Selector":"x"}]})",
       "ips[\"x\"] {ip=\"i\" container_name=\"c\" selector=\"s\" service_name=\"v\"}\n"
       "networks[\"a\"] {network_name=\"n\" subnet=\"s\" gateway=\"g\"}\n"
       "policies[0] {service_name=\"s\" container_name=\"c\" selector=\"x\" from=\"f\" "
       "to=\"t\" port=\"1\" proto=\"p\" name=\"n\" iface=\"i\" nat=\"d\"}\n"},
      {"a hyphen is another key", R"({"networks":{"a":{"network-name":"n"}}})",
       "networks[\"a\"] {}\n"},
      {"KELVIN SIGN folds to k, escaped", R"({"networ\u212As":{"a":{}}})", "networks[\"a\"] {}\n"},
      {"KELVIN SIGN folds to k, raw UTF-8", "{\"NETWOR\xE2\x84\xAAS\":{\"a\":{}}}",
       "networks[\"a\"] {}\n"},
      {"long s folds to s", R"({"ip\u017f":{"x":{"\u017felector":"v"}}})",
       "ips[\"x\"] {selector=\"v\"}\n"},
      {"dotless i is no i", "{\"\xC4\xB1ps\":{\"x\":{}}}", ""},
      {"dotted capital I is no i", "{\"\xC4\xB0PS\":{\"x\":{}}}", ""},
      {"kra is no k", R"({"networ\u0138s":{"a":{}}})", ""},
      {"a longer key does not match", R"({"networkss":{"a":{}},"ips ":{"b":{}}})", ""},
      {"a shorter key does not match", R"({"network":{"a":{}}})", ""},
      {"labels keep their case", R"({"networks":{"Net":{},"net":{},"NET":null}})",
       "networks[\"NET\"] {}\nnetworks[\"Net\"] {}\nnetworks[\"net\"] {}\n"},
      {"addresses stay byte for byte", R"({"ips":{"10.0.0.1 ":{},"::FFFF:a00:1":{}}})",
       "ips[\"10.0.0.1 \"] {}\nips[\"::FFFF:a00:1\"] {}\n"},
  });
}

// A skipped value is not searched for known keys: the "networks" inside v9 and the "port" inside
// v10 would be of the wrong type if they were decoded. A name is known only in its own kind of
// entry, so "port" in an address entry may hold a string.
TEST(DecodeTest, UnknownKeysAreSkippedWithTheirValue) {
  // Skipping has to cope with 10000 nested levels and then find the key that follows, "ips", at
  // the right level.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  expectDecodes({
      {"top-level version", R"({"version":"1","networks":{"a":{}}})", "networks[\"a\"] {}\n"},
      {"values of every type",
       R"({"v1":1,"v2":-1.5e300,"v3":true,"v4":false,"v5":null,"v6":"x","v7":[],"v8":{},
           "v9":[1,{"networks":{"a":1}},[["x"]]],"v10":{"port":"x","policies":{}}})",
       ""},
      {"port in an address entry", R"({"ips":{"x":{"port":"80","ip":"i","extra":[1,2]}}})",
       "ips[\"x\"] {ip=\"i\"}\n"},
      {"unknown keys in a policy", R"({"policies":[{"ports":[80],"port":3,"proto ":"x"}]})",
       "policies[0] {port=\"3\"}\n"},
      {"unknown key in a network", R"({"networks":{"a":{"labels":{"k":"v"},"subnet":"s"}}})",
       "networks[\"a\"] {subnet=\"s\"}\n"},
      {"deep nesting inside a skipped value", "{\"x\":" + deep + ",\"ips\":{\"a\":{}}}",
       "ips[\"a\"] {}\n"},
  });
}

// What null does depends on where it stands. For a text field or a port it changes nothing, so a
// port of 7 followed by null stays 7. For an entry it gives an empty entry, and for a network that
// was already filled it discards the earlier fields. In the policy list it still takes up a
// position, so the policies after it keep their index.
TEST(DecodeTest, NullLeavesFieldsAndEmptiesParts) {
  expectDecodes({
      {"null text fields and port",
       R"({"policies":[{"port":null,"proto":null,"from":"a"}],
           "networks":{"a":{"subnet":null}},"ips":{"x":{"ip":null}}})",
       "ips[\"x\"] {}\nnetworks[\"a\"] {}\npolicies[0] {from=\"a\"}\n"},
      {"null after a value keeps the value", R"({"policies":[{"port":7,"port":null}]})",
       "policies[0] {port=\"7\"}\n"},
      {"null policies", R"({"policies":null})", ""},
      {"a null policy", R"({"policies":[null]})", "policies[0] {}\n"},
      {"a null policy among others", R"({"policies":[{"to":"a"},null,{"to":"b"}]})",
       "policies[0] {to=\"a\"}\npolicies[1] {}\npolicies[2] {to=\"b\"}\n"},
      {"a null network entry", R"({"networks":{"a":null}})", "networks[\"a\"] {}\n"},
      {"a null address entry", R"({"ips":{"10.0.0.1":null}})", "ips[\"10.0.0.1\"] {}\n"},
      {"a later null entry empties it", R"({"networks":{"a":{"subnet":"s"},"a":null}})",
       "networks[\"a\"] {}\n"},
  });
}

// The decoder checks only that the port fits int64_t, from -2^63 to 2^63 - 1; it does not apply
// the range of network ports, so -1 and 65536 are kept. Zero and minus zero both store 0, which
// describe leaves out.
TEST(DecodeTest, PortTakesIntegersOfSixtyFourBits) {
  expectDecodes({
      {"absent", R"({"policies":[{}]})", "policies[0] {}\n"},
      {"negative", R"({"policies":[{"port":-1}]})", "policies[0] {port=\"-1\"}\n"},
      {"zero", R"({"policies":[{"port":0}]})", "policies[0] {}\n"},
      {"minus zero", R"({"policies":[{"port":-0,"to":"x"}]})", "policies[0] {to=\"x\"}\n"},
      {"above 65535", R"({"policies":[{"port":65536}]})", "policies[0] {port=\"65536\"}\n"},
      {"largest", R"({"policies":[{"port":9223372036854775807}]})",
       "policies[0] {port=\"9223372036854775807\"}\n"},
      {"smallest", R"({"policies":[{"port":-9223372036854775808}]})",
       "policies[0] {port=\"-9223372036854775808\"}\n"},
  });
}

// The path in the message uses the lower-case field name even when the file wrote "SUBNET" or
// "Port". An integer is judged by its spelling: 8080.0 and 1e3 are refused although their values
// are whole. Integers outside int64_t get a message of their own; 18446744073709551616 is 2^64.
// One wrong value is enough to refuse a file that is otherwise sound.
TEST(DecodeTest, WrongTypesFailTheWholeFile) {
  expectFails({
      {"top-level array", "[]", "wrong type for the top-level value: got an array, want an object"},
      {"top-level string", R"("x")",
       "wrong type for the top-level value: got a string, want an object"},
      {"top-level number", "1", "wrong type for the top-level value: got a number, want an object"},
      {"top-level true", "true",
       "wrong type for the top-level value: got a boolean, want an object"},
      {"top-level false", " false ",
       "wrong type for the top-level value: got a boolean, want an object"},
      {"networks as array", R"({"networks":[]})",
       "wrong type for networks: got an array, want an object"},
      {"networks as string", R"({"Networks":"x"})",
       "wrong type for networks: got a string, want an object"},
      {"network entry as string", R"({"networks":{"a":"x"}})",
       "wrong type for networks[\"a\"]: got a string, want an object"},
      {"network entry as array", R"({"networks":{"a":[]}})",
       "wrong type for networks[\"a\"]: got an array, want an object"},
      {"subnet as number", R"({"networks":{"a":{"subnet":24}}})",
       "wrong type for networks[\"a\"].subnet: got a number, want a string"},
      {"subnet by folding as boolean", R"({"networks":{"a":{"SUBNET":true}}})",
       "wrong type for networks[\"a\"].subnet: got a boolean, want a string"},
      {"ips as number", R"({"ips":1})", "wrong type for ips: got a number, want an object"},
      {"address entry as number", R"({"ips":{"10.0.0.1":1}})",
       "wrong type for ips[\"10.0.0.1\"]: got a number, want an object"},
      {"ip as object", R"({"ips":{"10.0.0.1":{"ip":{}}}})",
       "wrong type for ips[\"10.0.0.1\"].ip: got an object, want a string"},
      {"policies as object", R"({"policies":{}})",
       "wrong type for policies: got an object, want an array"},
      {"policies as string", R"({"policies":"[]"})",
       "wrong type for policies: got a string, want an array"},
      {"policy as number", R"({"policies":[1]})",
       "wrong type for policies[0]: got a number, want an object"},
      {"policy as array", R"({"policies":[{},[]]})",
       "wrong type for policies[1]: got an array, want an object"},
      {"text field as array", R"({"policies":[{"to":["a"]}]})",
       "wrong type for policies[0].to: got an array, want a string"},
      {"port as string of digits", R"({"policies":[{"port":"8080"}]})",
       "wrong type for policies[0].port: got a string, want an integer"},
      {"port with a fraction", R"({"policies":[{"port":8080.0}]})",
       "wrong type for policies[0].port: got the number 8080.0, want an integer"},
      {"port 80.5", R"({"policies":[{"port":80.5}]})",
       "wrong type for policies[0].port: got the number 80.5, want an integer"},
      {"port with an exponent", R"({"policies":[{"port":1e3}]})",
       "wrong type for policies[0].port: got the number 1e3, want an integer"},
      {"port -1E0", R"({"policies":[{"port":-1E0}]})",
       "wrong type for policies[0].port: got the number -1E0, want an integer"},
      {"port as boolean", R"({"policies":[{"Port":true}]})",
       "wrong type for policies[0].port: got a boolean, want an integer"},
      {"port as object", R"({"policies":[{"port":{}}]})",
       "wrong type for policies[0].port: got an object, want an integer"},
      {"port above int64", R"({"policies":[{"port":9223372036854775808}]})",
       "wrong type for policies[0].port: the number does not fit a 64-bit integer"},
      {"port below int64", R"({"policies":[{"port":-9223372036854775809}]})",
       "wrong type for policies[0].port: the number does not fit a 64-bit integer"},
      {"port above uint64", R"({"policies":[{"port":18446744073709551616}]})",
       "wrong type for policies[0].port: the number does not fit a 64-bit integer"},
      {"a wrong type in an otherwise sound file",
       R"({"networks":{"a":{"network_name":"n"}},"policies":[{},{"port":"80"}],"ips":{}})",
       "wrong type for policies[1].port: got a string, want an integer"},
  });
}

// Spellings that fold to the same field count as repeats, and the last one wins. The parts differ
// in how they combine. In the maps, a repeated label replaces the earlier entry whole, while
// labels found only in the earlier map remain. In the policy list, entries are decoded over the
// earlier ones by position and the length becomes that of the later list: [{from a, port 1}, {to
// b}] followed by [{port 2}] leaves one policy with from a and port 2.
TEST(DecodeTest, RepeatedKeysDecodeOverEarlierOnes) {
  expectDecodes({
      {"later port wins", R"({"policies":[{"port":1,"port":2}]})", "policies[0] {port=\"2\"}\n"},
      {"port and Port are repeats", R"({"policies":[{"port":2,"Port":1}]})",
       "policies[0] {port=\"1\"}\n"},
      {"Port and port are repeats", R"({"policies":[{"Port":1,"port":2}]})",
       "policies[0] {port=\"2\"}\n"},
      {"later text wins", R"({"networks":{"a":{"subnet":"x","Subnet":"y"}}})",
       "networks[\"a\"] {subnet=\"y\"}\n"},
      {"a repeated label leaves the later entry whole",
       R"({"networks":{"a":{"network_name":"x","subnet":"s"},"a":{"gateway":"g"}}})",
       "networks[\"a\"] {gateway=\"g\"}\n"},
      {"a repeated address leaves the later entry whole",
       R"({"ips":{"x":{"ip":"1","selector":"s"},"x":{"container_name":"c"}}})",
       "ips[\"x\"] {container_name=\"c\"}\n"},
      {"repeated networks merge, the later entry winning",
       R"({"networks":{"a":{"network_name":"x"},"b":{}},"networks":{"a":{"subnet":"s"},"c":{}}})",
       "networks[\"a\"] {subnet=\"s\"}\nnetworks[\"b\"] {}\nnetworks[\"c\"] {}\n"},
      {"networks and Networks merge", R"({"networks":{"a":{}},"Networks":{"b":{}}})",
       "networks[\"a\"] {}\nnetworks[\"b\"] {}\n"},
      {"repeated ips merge", R"({"ips":{"x":{"ip":"1"}},"IPS":{"y":{}}})",
       "ips[\"x\"] {ip=\"1\"}\nips[\"y\"] {}\n"},
      {"a later null empties networks",
       R"({"networks":{"a":{}},"networks":null,"networks":{"b":{}}})", "networks[\"b\"] {}\n"},
      {"a later null empties ips", R"({"ips":{"a":{}},"ips":null})", ""},
      {"later policies decode over earlier ones and set the length",
       R"({"policies":[{"from":"a","port":1},{"to":"b"}],"policies":[{"port":2}]})",
       "policies[0] {from=\"a\" port=\"2\"}\n"},
      {"a longer later list", R"({"policies":[{"from":"a"}],"Policies":[{"to":"b"},{"to":"c"}]})",
       "policies[0] {from=\"a\" to=\"b\"}\npolicies[1] {to=\"c\"}\n"},
      {"a shorter list, then a longer one: the dropped policies stay dropped",
       R"({"policies":[{"from":"a"},{"from":"b"}],"policies":[{}],"policies":[{},{"to":"c"}]})",
       "policies[0] {from=\"a\"}\npolicies[1] {to=\"c\"}\n"},
      {"a later empty list", R"({"policies":[{"from":"a"}],"policies":[]})", ""},
      {"a later null list", R"({"policies":[{"from":"a"}],"policies":null})", ""},
      {"a null policy in a later list gives an empty policy",
       R"({"policies":[{"from":"a"},{"from":"b"}],"policies":[null,{}]})",
       "policies[0] {}\npolicies[1] {from=\"b\"}\n"},
  });
}

// Each byte that is not part of valid UTF-8 becomes one U+FFFD, so the cut sequence E2 82 before
// "x" gives two of them and keeps the "x". An unpaired surrogate escape gives one. With two high
// surrogates and a low one, the first is replaced and the other two pair up: D83D DE00 is U+1F600.
TEST(DecodeTest, InvalidTextInStringsBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // In the first row the literal is split because "b" is a hex digit and would otherwise be read
  // as part of the \xFF escape.
  struct Case {
    const char* what;
    std::string jsonString;  // the body of a JSON string literal
    std::string decoded;
  } cases[] = {
      {"a stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"a lone continuation byte", "\x80", fffd},
      {"an overlong NUL", "\xC0\x80", fffd + fffd},
      {"an overlong slash", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"a surrogate in UTF-8", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a cut sequence before ASCII", "\xE2\x82x", fffd + fffd + "x"},
      {"a cut sequence at the end", "\xF0\x9F\x98", fffd + fffd + fffd},
      {"valid multi-byte text stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a lone high surrogate", "\\ud800", fffd},
      {"a lone high surrogate before text", "\\uD800x", fffd + "x"},
      {"a lone low surrogate", "\\udc00", fffd},
      {"a high surrogate before another escape", "\\ud800\\u0041", fffd + "A"},
      {"two high surrogates, then a low", "\\ud800\\ud83d\\ude00", fffd + "\xF0\x9F\x98\x80"},
      {"a pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"an escaped backslash before u", "\\\\ud800", "\\ud800"},
      {"an escaped quote before a stray byte", "\\\"\xFF", "\"" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same text is used as a value and as a key, because both must be repaired in the same
    // way.
    std::string json =
        R"({"policies":[{"name":")" + c.jsonString + R"("}],"ips":{")" + c.jsonString + R"(":{}}})";
    Result<ConfigPtr> cfg = Decode(json);
    if (!cfg.ok()) {
      ADD_FAILURE() << cfg.error().text();
      continue;
    }
    // Ends the test when it fails, since the next check reads the first policy.
    ASSERT_EQ(cfg.value()->Policies.size(), 1u);
    EXPECT_EQ(cfg.value()->Policies[0].Name, c.decoded);
    // The lookup uses the repaired text, so a key kept with its original bytes would not be found.
    EXPECT_EQ(cfg.value()->IPs.count(c.decoded), 1u) << "the key of an address entry";
  }
}

// The decoder's own message for text that is not JSON; the reader's wording beyond the
// position is checked by a part of it.
TEST(DecodeTest, InvalidJSONFails) {
  // The rows cover extensions that some JSON readers accept, such as comments, trailing commas,
  // single quotes and NaN, as well as plain damage. The last one, 1e400, is well-formed but beyond
  // the range of a double, and it fails although its key is unknown: skipped values are still read
  // as numbers.
  struct Case {
    const char* what;
    std::string json;
    std::string errorPart;
  } cases[] = {
      {"empty", "", "parse error at line 1, column 1: syntax error while parsing value"},
      {"only white space", " \n ", "parse error at line 2, column 2: syntax error"},
      {"text after the value", "{} x", "syntax error while parsing value - invalid literal"},
      {"a second value", "{}{}", "expected end of input"},
      {"a comma after the value", "{},", "expected end of input"},
      {"a line comment", "// c\n{}", "syntax error"},
      {"a block comment", "{/* c */}", "syntax error"},
      {"a comment after the value", "{} // c", "syntax error"},
      {"trailing comma in an object", R"({"networks":{},})", "syntax error"},
      {"trailing comma in an array", R"({"policies":[{},]})", "syntax error"},
      {"single quotes", "{'networks':{}}", "syntax error"},
      {"leading zero in port", R"({"policies":[{"port":08}]})", "syntax error"},
      {"leading zero in a skipped value", R"({"x":01})", "syntax error"},
      {"bare minus", R"({"x":-})", "syntax error"},
      {"leading point", R"({"x":.5})", "syntax error"},
      {"plus sign", R"({"x":+1})", "syntax error"},
      {"trailing point", R"({"x":1.})", "syntax error"},
      {"NaN", R"({"x":NaN})", "syntax error"},
      {"capitalised literal", R"({"x":True})", "syntax error"},
      {"unquoted key", "{x:1}", "syntax error"},
      {"missing colon", R"({"x" 1})", "syntax error"},
      {"missing comma", R"({"x":1 "y":2})", "syntax error"},
      {"control character in a string", "{\"x\":\"a\x01\"}", "control character U+0001"},
      {"unknown escape", R"({"x":"\q"})", "syntax error"},
      {"short unicode escape", R"({"x":"\u12"})", "syntax error"},
      {"unterminated string", R"({"x":"abc})", "syntax error"},
      {"unterminated object", "{", "syntax error"},
      {"vertical tab as white space", "{\v}", "syntax error"},
      {"no-break space as white space", "\xC2\xA0{}", "syntax error"},
      {"stray byte outside strings", "\xFF{}", "syntax error"},
      {"a number too large for a double", R"({"x":1e400})", "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConfigPtr> cfg = Decode(c.json);
    if (cfg.ok()) {
      ADD_FAILURE() << "decoded: " << describe(*cfg.value());
      continue;
    }
    // The full message is printed on failure, since the check itself only reports that the part
    // was not found.
    EXPECT_NE(cfg.error().text().find(c.errorPart), std::string::npos) << cfg.error().text();
    EXPECT_EQ(cfg.error().text().find("[json.exception"), std::string::npos)
        << "the reader's tag is dropped: " << cfg.error().text();
  }
}

TEST(DecodeTest, ByteOrderMarkAndNULBytesFail) {
  expectFails({
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "parse error at line 1, column 1: byte-order mark before the value"},
      {"byte-order mark before null", "\xEF\xBB\xBFnull",
       "parse error at line 1, column 1: byte-order mark before the value"},
      {"NUL after the value", "{}\0"s, "parse error at line 1, column 3: NUL byte"},
      {"NUL, then more text", "{}\0{\"x\""s, "parse error at line 1, column 3: NUL byte"},
      {"NUL on a later line", "{\n}\n\0"s, "parse error at line 3, column 1: NUL byte"},
      {"only NUL", "\0"s, "parse error at line 1, column 1: NUL byte"},
      {"NUL in a string", "{\"x\":\"a\0\"}"s, "parse error at line 1, column 8: NUL byte"},
  });
}

// A bad file never crashes the decoder.
TEST(DecodeTest, MalformedInputsFailCleanly) {
  // Deep enough that a decoder using one stack frame for each level would risk running out of
  // stack.
  const int depth = 100000;
  // The rows show which check answers first. A deep array at the top level is refused for its
  // type, and below "policies" the second bracket is already policies[0]. The port of 400 digits
  // exceeds a double, so the number reader reports it before the 64-bit check of the port can.
  struct Case {
    const char* what;
    std::string json;
    std::string errorPart;
  } cases[] = {
      {"deep unclosed arrays", "{\"x\":" + std::string(depth, '['), "unexpected end of input"},
      {"deep unclosed objects",
       [&] {
         std::string s = "{\"x\":";
         // Only opens objects and never closes one, so the input ends while 100001 of them are
         // open, counting the outer one.
         for (int i = 0; i < depth; ++i) s += "{\"a\":";
         return s;
       }(),
       "unexpected end of input"},
      {"deep arrays as the top level", std::string(depth, '[') + std::string(depth, ']'),
       "wrong type for the top-level value: got an array"},
      {"deep arrays as the policies",
       "{\"policies\":" + std::string(depth, '[') + std::string(depth, ']') + "}",
       "wrong type for policies[0]: got an array"},
      {"a port of 400 digits", "{\"policies\":[{\"port\":" + std::string(400, '9') + "}]}",
       "number overflow"},
      {"a huge exponent as port", R"({"policies":[{"port":1e999999999999}]})", "number overflow"},
      {"a mismatched close", R"({"policies":[}])", "syntax error"},
      {"NUL inside a key", "{\"net\0works\":{}}"s, "NUL byte"},
  };
  // Getting through the loop is itself part of the check, as a crash would end the whole test
  // program.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConfigPtr> cfg = Decode(c.json);
    if (cfg.ok()) {
      ADD_FAILURE() << "decoded: " << describe(*cfg.value());
      continue;
    }
    EXPECT_NE(cfg.error().text().find(c.errorPart), std::string::npos) << cfg.error().text();
  }
}

TEST(DecodeTest, EveryTruncationOfAFileFails) {
  const std::string file = R"({"networks":{"a":{"network_name":"n","subnet":"10.0.0.0/8"}},)"
                           R"("ips":{"10.0.0.2":{"ip":"10.0.0.2","selector":"\u00e9"}},)"
                           R"("policies":[{"from":"a","to":"b","port":-80},null],"x":[1.5,true]})";
  // Shows that the full text is valid, so that the failures below come from the cut alone.
  ASSERT_TRUE(Decode(file).ok());
  // Starts at length 0, the empty input, and stops one byte short of the whole text.
  for (size_t len = 0; len < file.size(); ++len) {
    SCOPED_TRACE(file.substr(0, len));
    EXPECT_FALSE(Decode(file.substr(0, len)).ok());
  }
}

}  // namespace
}  // namespace corvane::config
