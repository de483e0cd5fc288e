/*
 * Pins the exact wording, order and position of the notes that tell an operator which parts of a
 * config file have no effect. The two reports take different inputs: ReportKeys scans the JSON
 * text itself, since repeated and unknown keys are gone once decoded, while ReportNat needs a
 * model, so its cases go through Decode first. Both tests are tables of JSON text and expected
 * notes, and an empty list means the input must pass in silence.
 */
#include "config/key_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace corvane::config {
namespace {

using Notes = std::vector<std::string>;

// Suggestions depend on key length: "form" has four bytes and may be one edit away, and swapping
// two neighbours counts as one, so it finds "from"; "version" may be two edits away and still
// reaches no top-level key. Field keys are matched across case, but labels are compared exactly,
// which is why "Front" beside "front" gives no note.
TEST(ReportKeysTest, NamesTyposRepeatsAndWhereTheyStand) {
  struct Case {
    const char* what;
    std::string json;
    // Expected in the order the keys stand in the text.
    Notes notes;
  } cases[] = {
      {"a sound file",
       R"({"networks": {"a": {"network_name": "n"}}, "ips": {"10.0.0.1": {"ip":
       "10.0.0.1"}}, "policies": [{"from": "a", "Port": 1}]})",
       {}},
      {"a typo at the top",
       R"({"polices": []})",
       {"the top level: unknown key \"polices\" is ignored (did you mean \"policies\"?)"}},
      {"a swapped pair in a policy",
       R"({"policies": [{}, {"form": "web", "to": "db"}]})",
       {"policies[1]: unknown key \"form\" is ignored (did you mean \"from\"?)"}},
      {"a hyphen for an underscore",
       R"({"networks": {"front": {"network-name": "n"}}})",
       {"networks[\"front\"]: unknown key \"network-name\" is ignored (did you mean "
        "\"network_name\"?)"}},
      {"a key far from every field",
       R"({"version": 2, "ips": {"10.0.0.1": {"port": 80}}})",
       {"the top level: unknown key \"version\" is ignored",
        "ips[\"10.0.0.1\"]: unknown key \"port\" is ignored"}},
      {"a repeat across case",
       R"({"policies": [{"port": 1, "Port": 2}]})",
       {"policies[0]: key \"Port\" repeats \"port\", which fills the same field; the later is "
        "decoded over the earlier"}},
      {"an exact repeat at the top",
       R"({"policies": [], "policies": []})",
       {"the top level: key \"policies\" repeats \"policies\", which fills the same field; the "
        "later is decoded over the earlier"}},
      {"a label twice",
       R"({"networks": {"front": {}, "front": {}, "Front": {}}})",
       {"networks: label \"front\" stands twice; the later entry replaces the earlier"}},
      {"an address twice",
       R"({"ips": {"10.0.0.1": null, "10.0.0.1": {}}})",
       {"ips: address \"10.0.0.1\" stands twice; the later entry replaces the earlier"}},
      {"keys inside skipped values are not fields",
       R"({"extra": {"polices": 1}, "policies": [{"x": {"form": 1}}]})",
       {"the top level: unknown key \"extra\" is ignored",
        "policies[0]: unknown key \"x\" is ignored"}},
      {"null elements still count",
       R"({"policies": [null, null, {"prto": "udp"}]})",
       {"policies[2]: unknown key \"prto\" is ignored (did you mean \"proto\"?)"}},
      {"a key with a newline is quoted",
       "{\"policies\": [{\"fr\\nom\": 1}]}",
       {"policies[0]: unknown key \"fr\\nom\" is ignored (did you mean \"from\"?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole vectors are compared, so a missing, extra or reordered note fails the case.
    EXPECT_EQ(ReportKeys(c.json), c.notes);
    // Reporting changes nothing that loads.
    EXPECT_TRUE(Decode(c.json).ok()) << Decode(c.json).error().text();
  }
}

TEST(ReportKeysTest, InvalidTextGivesWhatWasSeenBeforeTheFault) {
  // The note is made when the key is read, before its value, so it is already there when the
  // unclosed array ends the parse.
  EXPECT_EQ(
      ReportKeys(R"({"polices": [)"),
      Notes{"the top level: unknown key \"polices\" is ignored (did you mean \"policies\"?)"});
  EXPECT_EQ(ReportKeys(""), Notes{});
}

// Silent policies still take up an index: in the second table entry "dnat" at 1 gives no note, and
// "snat" is reported as policies[2].
TEST(ReportNatTest, NamesEveryNatButDnat) {
  struct Case {
    const char* what;
    std::string json;
    Notes notes;
  } cases[] = {
      {"dnat, empty and absent say nothing",
       R"({"policies": [{"nat": "dnat"}, {"nat": ""}, {}, null]})",
       {}},
      {"another case, another kind, a space",
       R"({"policies": [{"nat": "DNAT"}, {"nat": "dnat"}, {"from": "a", "nat": "snat"},
                        {"nat": "dnat "}]})",
       {"policies[0]: nat \"DNAT\" is not \"dnat\", the only value that acts; the policy "
        "places no DNAT rule",
        "policies[2]: nat \"snat\" is not \"dnat\", the only value that acts; the policy "
        "places no DNAT rule",
        "policies[3]: nat \"dnat \" is not \"dnat\", the only value that acts; the policy "
        "places no DNAT rule"}},
      {"a control character is escaped",
       "{\"policies\": [{\"nat\": \"d\\nnat\"}]}",
       {"policies[0]: nat \"d\\nnat\" is not \"dnat\", the only value that acts; the policy "
        "places no DNAT rule"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConfigPtr> cfg = Decode(c.json);
    // Must stop the test here, because the next line dereferences the model.
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(ReportNat(*cfg.value()), c.notes);
  }
}

}  // namespace
}  // namespace corvane::config
