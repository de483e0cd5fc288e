// The daemon's side of packaging/schema_cases.json, whose schema side is schema_test.py: a good
// file loads with nothing that --check counts, a bad one does not load or has a problem.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli/check.h"
#include "common/log.h"
#include "config/config.h"
#include "config/key_report.h"

namespace corvane::cli {
namespace {

using Json = nlohmann::json;

// The base with the case's removals, then its values set.
Json fileOf(const Json& base, const Json& c) {
  Json file = base;
  const Json removals = c.value("remove", Json::array());
  const Json values = c.value("set", Json::object());
  for (const Json& pointer : removals) {
    Json::json_pointer at(pointer.get<std::string>());
    file[at.parent_pointer()].erase(at.back());
  }
  for (const auto& [pointer, value] : values.items()) {
    file[Json::json_pointer(pointer)] = value;
  }
  return file;
}

// "good", or what makes the file bad for the daemon.
std::string verdict(const std::string& text) {
  Result<config::ConfigPtr> model = config::Decode(text);
  if (!model.ok()) return "does not load: " + model.error().text();
  Check check = DescribePass("networks.json", model.value(), config::ReportKeys(text));
  if (check.problems == 0) return "good";
  return std::to_string(check.problems) + " problems:\n" + check.text;
}

TEST(SchemaCasesTest, TheDaemonJudgesEachFileAsTheSchemaDoes) {
  SetLogSink([](std::string_view) {});  // the resolver's lines are not this test's concern
  std::ifstream in(CORVANE_SCHEMA_CASES);
  ASSERT_TRUE(in) << CORVANE_SCHEMA_CASES;
  const Json table = Json::parse(in);
  ASSERT_GE(table.at("cases").size(), 20u);
  int good = 0;
  for (const Json& c : table.at("cases")) {
    const std::string what = c.at("what").get<std::string>();
    SCOPED_TRACE(what);
    const std::string text = fileOf(table.at("base"), c).dump();
    const std::string got = verdict(text);
    if (c.at("good").get<bool>()) {
      ++good;
      EXPECT_EQ(got, "good") << text;
    } else {
      EXPECT_NE(got, "good") << text;
    }
  }
  EXPECT_GE(good, 5);  // both sides of the table are there
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace corvane::cli
