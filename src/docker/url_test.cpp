/*
 * Checks the escapers and the path functions against literal expected strings. The tables put each
 * row's input in the trace, so a failure names its row. The segment cases centre on characters
 * that would change a URL's structure if they got through, such as "/", "?", "#" and "%".
 */
#include "docker/url.h"

#include <gtest/gtest.h>

namespace corvane::docker {
namespace {

TEST(EscapeSegmentTest, NameStaysOneSegment) {
  struct Row {
    const char* name;
    const char* want;
  } rows[] = {
      {"web", "web"},
      {"my_app-1.2~x", "my_app-1.2~x"},
      {"../../containers/x", "..%2F..%2Fcontainers%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a/b", "a%2Fb"},
      {"/", "%2F"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},
      {"x;y=z@h:1", "x;y=z@h:1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(EscapeSegment(r.name), r.want);
  }
}

TEST(EscapeTest, PathHostAndQuery) {
  EXPECT_EQ(EscapePath("/v1.51/a b/%"), "/v1.51/a%20b/%25");
  EXPECT_EQ(EscapeHost("/var/run/docker.sock"), "%2Fvar%2Frun%2Fdocker.sock");
  EXPECT_EQ(EscapeHost("[::1]:2375"), "[::1]:2375");
  // A space inside the JSON becomes "+", not "%20" as in a path, and the colon is encoded although
  // paths keep it.
  EXPECT_EQ(QueryEscape(R"({"name":{"web app":true}})"),
            "%7B%22name%22%3A%7B%22web+app%22%3Atrue%7D%7D");
}

TEST(CleanPathTest, ResolvesDotsAndSlashes) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"/prefix/", "/prefix"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(CleanPath(r.in), r.want);
  }
  EXPECT_EQ(JoinPath({"", "/v1.51"}), "/v1.51");
  // The plain join is "/prefix///_ping"; cleaning reduces the three slashes to one.
  EXPECT_EQ(JoinPath({"/prefix/", "/_ping"}), "/prefix/_ping");
  EXPECT_EQ(JoinPath({"certs/", "ca.pem"}), "certs/ca.pem");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace corvane::docker
