#include "resolver/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"

namespace corvane::resolver {
namespace {

using config::IPConfig;
using config::NetworksConfig;

config::ConfigPtr modelOf(std::vector<std::pair<std::string, IPConfig>> entries) {
  auto cfg = std::make_shared<NetworksConfig>();
  for (auto& [key, entry] : entries) cfg->IPs[key] = entry;
  return cfg;
}

IPConfig entry(std::string ip, std::string container, std::string selector = "") {
  IPConfig e;
  e.IP = std::move(ip);
  e.ContainerName = std::move(container);
  e.Selector = std::move(selector);
  return e;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) {
      auto msg = line.substr(line.find(": ", line.find(".cpp:")) + 2);
      lines_.emplace_back(msg.substr(0, msg.size() - 1));
    });
  }
  void TearDown() override { SetLogSink(nullptr); }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> lines_;
};

TEST_F(ResolverTest, WithoutAModelNothingResolvesAndNothingIsLogged) {
  Resolver r(nullptr);
  EXPECT_TRUE(r.Resolve("web-1").empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ResolverTest, ResolvesNames) {
  auto a = entry("10.0.0.2", "web-1");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, IPConfig>> entries;
    std::string name;
    std::vector<std::string> want;
    bool logged;
  } cases[] = {
      {"container name and selector both match exactly; no prefix pass",
       {{"10.0.0.2", a},
        {"10.0.0.3", entry("10.0.0.3", "other", "web-1")},
        {"10.0.0.4", entry("10.0.0.4", "web-2")}},
       "web-1",
       {"10.0.0.2", "10.0.0.3"},
       false},
      {"one entry matching by both fields counts once",
       {{"10.0.0.2", entry("10.0.0.2", "db", "db")}},
       "db",
       {"10.0.0.2"},
       false},
      {"prefix before the first hyphen", {{"10.0.0.2", a}}, "web-2", {"10.0.0.2"}, false},
      {"prefix is plain text: webserver matches web",
       {{"10.0.0.5", entry("10.0.0.5", "webserver")}, {"10.0.0.6", entry("10.0.0.6", "x", "web2")}},
       "web-9-x",
       {"10.0.0.5", "10.0.0.6"},
       false},
      {"no hyphen, no exact match", {{"10.0.0.2", a}}, "webserver", {}, true},
      {"case counts in both passes", {{"10.0.0.2", a}}, "WEB-1", {}, true},
      {"a leading hyphen gives an empty prefix that matches every entry",
       {{"10.0.0.2", a}, {"10.0.0.3", entry("10.0.0.3", "db")}},
       "-x",
       {"10.0.0.2", "10.0.0.3"},
       false},
      {"the entry's ip counts, not its key", {{"10.9.9.9", a}}, "web-1", {"10.0.0.2"}, false},
      {"an empty ip is still a match", {{"10.0.0.2", entry("", "web-1")}}, "web-1", {""}, false},
      {"two entries with the same ip give two copies",
       {{"10.0.0.2", entry("10.0.0.7", "a-1")}, {"10.0.0.3", entry("10.0.0.7", "a-2")}},
       "a-9",
       {"10.0.0.7", "10.0.0.7"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    Resolver r(modelOf(c.entries));
    EXPECT_EQ(sorted(r.Resolve(c.name)), sorted(c.want));
    if (c.logged) {
      EXPECT_EQ(lines_, std::vector<std::string>{"RESOLVER: no IP found for " + c.name +
                                                 " in networks.json config"});
    } else {
      EXPECT_TRUE(lines_.empty());
    }
  }
}

TEST_F(ResolverTest, SetConfigReplacesTheModel) {
  Resolver r = NewResolver(modelOf({{"10.0.0.2", entry("10.0.0.2", "web-1")}}));
  r.SetConfig(modelOf({{"10.0.0.9", entry("10.0.0.9", "db-1")}}));
  EXPECT_EQ(r.Resolve("db-1"), std::vector<std::string>{"10.0.0.9"});
  EXPECT_TRUE(r.Resolve("web-1").empty());
}

}  // namespace
}  // namespace corvane::resolver
