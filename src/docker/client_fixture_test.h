#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/context.h"
#include "docker/client.h"
#include "docker/fake_daemon_test.h"

namespace corvane::docker::testing {

// "/tmp/x/docker.sock" as the host of a URL: "%2Ftmp%2Fx%2Fdocker.sock".
inline std::string SlashesEncoded(std::string path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// A fake daemon on a Unix socket in a temporary directory, and clients pointed at it.
class UnixDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon = FakeDaemon::OnUnixSocket(SocketPath()); }

  std::string SocketPath() const { return dir.File("docker.sock"); }
  std::string Host() const { return "unix://" + SocketPath(); }
  // "http://%2Ftmp%2F...%2Fdocker.sock"
  std::string URLBase() const { return "http://" + SlashesEncoded(SocketPath()); }

  std::unique_ptr<Client> MakeClient(std::map<std::string, std::string> env = {}) {
    env.emplace("DOCKER_HOST", Host());
    auto c = Client::NewClient(Env(env));
    if (!c.ok()) {
      ADD_FAILURE() << c.error().text();
      return nullptr;
    }
    return std::move(c).value();
  }

  TempDir dir;
  std::unique_ptr<FakeDaemon> daemon;
  const Context bg = Context::Background();
};

}  // namespace corvane::docker::testing
