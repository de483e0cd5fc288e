/*
 * Checks which addresses the resolver finds for a name and what it logs on the way. Each test
 * builds a small model with modelOf and entry, resolves names in it and compares the addresses
 * with the lines captured by the fixture. The order of addresses is not fixed, so results that may
 * hold several are sorted or the expectation is built from the one that came first.
 */
#include "resolver/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"

namespace corvane::resolver {
namespace {

using config::IPConfig;
using config::NetworksConfig;

// Keys are given apart from the entries so that a test can make a key differ from its entry's ip.
// Of two entries with the same key the later one wins.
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
  // The sink fills lines_, which dies with the fixture, so TearDown must remove it before a later
  // test logs anything.
  void SetUp() override { CaptureLogMessages(lines_); }
  void TearDown() override { SetLogSink(nullptr); }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> lines_;
};

TEST_F(ResolverTest, WithoutAModelNothingResolvesAndNothingIsLogged) {
  // Resolve returns before its final log line when there is no model; an empty model would log
  // that no IP was found.
  Resolver r(nullptr);
  EXPECT_TRUE(r.Resolve("web-1").empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ResolverTest, ResolvesNames) {
  auto a = entry("10.0.0.2", "web-1");
  const std::string none = "RESOLVER: no IP found for ";
  const std::string noneEnd = " in networks.json config";
  // An exact match ends the search: "web-1" finds two entries and never reaches "web-2" by prefix.
  // "-nothing" has its hyphen at position 0, so no prefix is tried. An entry with an empty ip
  // still counts as found, giving one empty string and no "no IP found" line.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, IPConfig>> entries;
    std::string name;
    std::vector<std::string> want;
    // Every line the lookup logs, in order; empty means it must stay silent.
    std::vector<std::string> lines;
  } cases[] = {
      {"container name and selector both match exactly; no prefix pass",
       {{"10.0.0.2", a},
        {"10.0.0.3", entry("10.0.0.3", "other", "web-1")},
        {"10.0.0.4", entry("10.0.0.4", "web-2")}},
       "web-1",
       {"10.0.0.2", "10.0.0.3"},
       {}},
      {"one entry matching by both fields counts once",
       {{"10.0.0.2", entry("10.0.0.2", "db", "db")}},
       "db",
       {"10.0.0.2"},
       {}},
      {"prefix before the first hyphen, with a warning",
       {{"10.0.0.2", a}},
       "web-9",
       {"10.0.0.2"},
       {"RESOLVER: WARNING no entry is named web-9; it resolves by its prefix web to 10.0.0.2, "
        "the ip of entry 10.0.0.2 (container_name web-1)"}},
      {"a prefix match by selector names the selector",
       {{"10.1.0.0", entry("10.0.0.8", "x", "api-main")}},
       "api-2",
       {"10.0.0.8"},
       {"RESOLVER: WARNING no entry is named api-2; it resolves by its prefix api to 10.0.0.8, "
        "the ip of entry 10.1.0.0 (selector api-main)"}},
      {"no hyphen, no exact match",
       {{"10.0.0.2", a}},
       "webserver",
       {},
       {none + "webserver" + noneEnd}},
      {"case counts in both passes", {{"10.0.0.2", a}}, "WEB-1", {}, {none + "WEB-1" + noneEnd}},
      {"a leading hyphen gives an empty prefix, which matches nothing",
       {{"10.0.0.2", a}, {"10.0.0.3", entry("10.0.0.3", "db")}},
       "-nothing",
       {},
       {none + "-nothing" + noneEnd}},
      {"a leading hyphen still matches exactly",
       {{"10.0.0.3", entry("10.0.0.3", "-x")}},
       "-x",
       {"10.0.0.3"},
       {}},
      {"the entry's ip counts, not its key", {{"10.9.9.9", a}}, "web-1", {"10.0.0.2"}, {}},
      {"an empty ip is still a match", {{"10.0.0.2", entry("", "web-1")}}, "web-1", {""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sink keeps appending, so lines of the previous case have to go first.
    lines_.clear();
    Resolver r(modelOf(c.entries));
    EXPECT_EQ(sorted(r.Resolve(c.name)), sorted(c.want));
    EXPECT_EQ(lines_, c.lines);
  }
}

// Several entries share the prefix: the warning names the one whose address comes first, which
// is the one a policy endpoint takes, and how many there were.
TEST_F(ResolverTest, APrefixMatchOfSeveralEntriesWarnsAboutTheFirst) {
  // "web-9-x" is cut at its first hyphen, giving "web" and not "web-9". That matches "webserver"
  // by container name and "web2" by selector, but not "db-1", hence 2 entries in the warning.
  Resolver r(modelOf({{"10.0.0.5", entry("10.0.0.5", "webserver")},
                      {"10.0.0.6", entry("10.0.0.6", "x", "web2")},
                      {"10.0.0.7", entry("10.0.0.7", "db-1")}}));
  std::vector<std::string> ips = r.Resolve("web-9-x");
  EXPECT_EQ(sorted(ips), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // Calling front() on an empty vector is undefined, so the test stops here if nothing was found.
  ASSERT_FALSE(ips.empty());
  const std::string first = ips.front();
  // Either entry may come first, so the expected warning follows the address that did.
  const std::string named = first == "10.0.0.5" ? "container_name webserver" : "selector web2";
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "RESOLVER: WARNING no entry is named web-9-x; it resolves by its prefix "
                        "web to " +
                        first + ", the ip of entry " + first + " (" + named +
                        "), the first of 2 entries that match it"});
}

TEST_F(ResolverTest, APrefixMatchSaysHowItWasFound) {
  Resolver r(modelOf({{"10.0.0.2", entry("10.0.0.2", "web-1")},
                      {"10.1.0.0", entry("10.0.0.8", "x", "api-main")}}));
  auto how = [](const PrefixMatch& m) {
    return m.prefix + "|" + m.entry + "|" + m.field + "|" + m.value;
  };
  // "nothing-1" does go through the prefix search but finds no entry, so it leaves the result
  // alone just as the exact match "web-1" does.
  struct Case {
    std::string name;
    std::string how;  // "untouched" when the match is not by prefix
  } cases[] = {
      {"web-9", "web|10.0.0.2|container_name|web-1"},
      {"api-2", "api|10.1.0.0|selector|api-main"},
      {"web-1", "untouched"},
      {"nothing-1", "untouched"},
      {"-x", "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker shows whether Resolve wrote to the struct, which it does only after a prefix
    // match.
    PrefixMatch m{"untouched", "", "", ""};
    r.Resolve(c.name, &m);
    EXPECT_EQ(m.prefix == "untouched" ? m.prefix : how(m), c.how);
  }
}

TEST_F(ResolverTest, SetConfigReplacesTheModel) {
  Resolver r = NewResolver(modelOf({{"10.0.0.2", entry("10.0.0.2", "web-1")}}));
  r.SetConfig(modelOf({{"10.0.0.9", entry("10.0.0.9", "db-1")}}));
  EXPECT_EQ(r.Resolve("db-1"), std::vector<std::string>{"10.0.0.9"});
  // The prefix "web" does not begin "db-1" either, so an answer here could only come from the old
  // model.
  EXPECT_TRUE(r.Resolve("web-1").empty());
}

}  // namespace
}  // namespace corvane::resolver
