/*
 * Checks ParseEndpoint with two tables, one of accepted texts with the expected fields and one of
 * refused texts with the exact error. The socket paths of 108 and 109 bytes sit on either side of
 * the length limit.
 */
#include "docker/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::docker {
namespace {

// In the row with "user@", the user and the query vanish and "%20" becomes a space in the base
// path. The http row shows that only a tcp address is split: its "/path" stays in addr.
TEST(ParseEndpointTest, Forms) {
  struct Row {
    std::string host, proto, addr, basePath;
  } rows[] = {
      {"unix:///var/run/docker.sock", "unix", "/var/run/docker.sock", ""},
      {"tcp://10.0.0.5:2376", "tcp", "10.0.0.5:2376", ""},
      {"tcp://10.0.0.5:2376/docker/", "tcp", "10.0.0.5:2376", "/docker/"},
      {"tcp://user@host:2375/a%20b?x=1", "tcp", "host:2375", "/a b"},
      {"tcp://[::1]:2375", "tcp", "[::1]:2375", ""},
      {"tcp://host", "tcp", "host", ""},
      {"http://host:2375/path", "http", "host:2375/path", ""},
      {"unix://" + std::string(108, 'a'), "unix", std::string(108, 'a'), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    auto ep = ParseEndpoint(r.host);
    ASSERT_TRUE(ep.ok()) << ep.error().text();
    EXPECT_EQ(ep.value().host, r.host);
    EXPECT_EQ(ep.value().proto, r.proto);
    EXPECT_EQ(ep.value().addr, r.addr);
    EXPECT_EQ(ep.value().basePath, r.basePath);
  }
}

// The first three rows lack "://" or any text after it; the last three fail inside parseTCP, whose
// errors quote the whole URL.
TEST(ParseEndpointTest, Refusals) {
  struct Row {
    std::string host, want;
  } rows[] = {
      {"/var/run/docker.sock", "unable to parse docker host `/var/run/docker.sock`"},
      {"tcp://", "unable to parse docker host `tcp://`"},
      {"", "unable to parse docker host ``"},
      {"unix://" + std::string(109, 'a'),
       "unix socket path \"" + std::string(109, 'a') + "\" is too long"},
      {"npipe:////./pipe/docker_engine", "protocol not available"},
      {"tcp://host:abc", "parse \"tcp://host:abc\": invalid port \":abc\" after host"},
      {"tcp://a b:1", "parse \"tcp://a b:1\": invalid character \" \" in host name"},
      {"tcp://h:1/%zz", "parse \"tcp://h:1/%zz\": invalid URL escape \"%zz\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    auto ep = ParseEndpoint(r.host);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error().text(), r.want);
  }
}

}  // namespace
}  // namespace corvane::docker
