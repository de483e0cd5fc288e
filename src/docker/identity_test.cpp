// The Engine takes a unique prefix of a container ID for a name that matches no container: an
// inspection counts only when it shows the container named, by its name or its full ID, and
// later requests name that container by its full ID.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

const std::string kWebID = "db5f0c3e9a7d41b2c6e8f0a1b3c5d7e9f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6";
const std::string kCacheID = "cafe01234567890abcdef01234567890abcdef01234567890abcdef012345678";

// A running container's inspection.
std::string running(const std::string& id, const std::string& name, int pid = 31) {
  nlohmann::json answer = {{"State", {{"Status", "running"}, {"Running", true}, {"Pid", pid}}}};
  if (!id.empty()) answer["Id"] = id;
  if (!name.empty()) answer["Name"] = name;
  return answer.dump();
}

class IdentityTest : public UnixDaemonTest {
 protected:
  // Every inspection is answered with `body`, every attach with success.
  void Answer(std::string body) {
    daemon->SetHandler([body](const RecordedRequest& r) {
      return r.path.ends_with("/connect") ? Reply::Text(200, "") : Reply::JSON(200, body);
    });
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : daemon->APIRequests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(IdentityTest, AnAnswerForAnotherContainerIsNoSuchContainer) {
  struct Case {
    const char* what;
    std::string asked;
    std::string answer;
    std::string why;
  } cases[] = {
      {"a missing name that begins another container's ID", "db", running(kWebID, "/web"),
       "the Docker Engine answered with container web (ID " + kWebID +
           ") for the name db, which is neither that container's name nor its full ID"},
      {"a hex-only name that begins another container's ID", "cafe", running(kCacheID, "/cache"),
       "the Docker Engine answered with container cache (ID " + kCacheID +
           ") for the name cafe, which is neither that container's name nor its full ID"},
      {"an answer that names another container", "web", running(kWebID, "/web2"),
       "the Docker Engine answered with container web2 (ID " + kWebID +
           ") for the name web, which is neither that container's name nor its full ID"},
      {"a short ID", kWebID.substr(0, 12), running(kWebID, "/web"),
       "the Docker Engine answered with container web (ID " + kWebID + ") for the name " +
           kWebID.substr(0, 12) + ", which is neither that container's name nor its full ID"},
      {"an answer without name or ID", "web", running("", ""),
       "the Docker Engine answered with container (no name) (ID (none)) for the name web, which "
       "is neither that container's name nor its full ID"},
  };
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Answer(k.answer);
    const size_t before = daemon->APIRequests().size();
    Result<int64_t> pid = c->GetContainerPID(bg, k.asked);
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().text(), "failed to inspect container " + k.asked + ": " + k.why);

    // The wait does not wait for it, and shows nothing of it.
    const auto start = std::chrono::steady_clock::now();
    ContainerWait w = c->WaitForContainerRunning(bg, k.asked, std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    ASSERT_FALSE(w.identified.ok());
    EXPECT_EQ(w.identified.error().text(), k.why);
    ASSERT_FALSE(w.running.ok());
    EXPECT_EQ(w.running.error().text(),
              "timeout waiting for container " + k.asked + " to be running");
    EXPECT_FALSE(w.lastSeen.has_value());
    EXPECT_EQ(w.id, "");
    EXPECT_EQ(daemon->APIRequests().size(), before + 2) << "one inspection each";
  }
}

TEST_F(IdentityTest, TheContainerNamedIsTakenByItsNameOrItsFullID) {
  struct Case {
    const char* what;
    std::string asked;
    std::string answer;
  } cases[] = {
      {"its name", "web", running(kWebID, "/web")},
      {"its name with the Engine's slash", "/web", running(kWebID, "/web")},
      {"its name with white space, trimmed as sent", " web\t", running(kWebID, "/web")},
      {"its full ID", kWebID, running(kWebID, "/web")},
  };
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Answer(k.answer);
    Result<int64_t> pid = c->GetContainerPID(bg, k.asked);
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    EXPECT_EQ(pid.value(), 31);
    ContainerWait w = c->WaitForContainerRunning(bg, k.asked, std::chrono::seconds(10));
    EXPECT_TRUE(w.running.ok());
    EXPECT_TRUE(w.identified.ok());
    EXPECT_EQ(w.id, kWebID);
  }
}

// A name that passes to another container during the wait (the one that had it is removed, and
// the Engine takes the name for another one's ID prefix): what was seen of the first is dropped.
TEST_F(IdentityTest, ANameThatPassesToAnotherContainerDuringTheWaitEndsIt) {
  int inspections = 0;
  daemon->SetHandler([&inspections](const RecordedRequest&) {
    if (++inspections == 1) {
      return Reply::JSON(200,
                         R"({"Id":")" + kCacheID +
                             R"(","Name":"/db","State":{"Status":"created","Running":false}})");
    }
    return Reply::JSON(200, running(kWebID, "/web"));
  });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  ContainerWait w = c->WaitForContainerRunning(bg, "db", std::chrono::seconds(10));
  EXPECT_EQ(inspections, 2);
  ASSERT_FALSE(w.identified.ok());
  EXPECT_EQ(w.identified.error().text(),
            "the Docker Engine answered with container web (ID " + kWebID +
                ") for the name db, which is neither that container's name nor its full ID");
  EXPECT_FALSE(w.lastSeen.has_value());
  EXPECT_EQ(w.id, "");
}

// Once found by its name, the container is named by its full ID: the attach and the inspection
// for its process; the errors still name it as the file does.
TEST_F(IdentityTest, LaterRequestsNameTheContainerByItsID) {
  Answer(running(kWebID, "/web"));
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  ASSERT_TRUE(c->ConnectContainer(bg, "web", "net-a", "10.1.0.7", kWebID).ok());
  Result<int64_t> pid = c->GetContainerPID(bg, "web", kWebID);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(pid.value(), 31);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"POST /v1.51/networks/net-a/connect",
                                                 "GET /v1.51/containers/" + kWebID + "/json"}));
  EXPECT_EQ(nlohmann::json::parse(daemon->APIRequests().front().body)["Container"], kWebID);

  // An answer for another ID is refused as for a name.
  Answer(running(kCacheID, "/web"));
  pid = c->GetContainerPID(bg, "web", kWebID);
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().text(),
            "failed to inspect container web: the Docker Engine answered with "
            "container web (ID " +
                kCacheID + ") for the name " + kWebID +
                ", which is neither that container's name nor its full ID");

  daemon->SetHandler([](const RecordedRequest&) {
    return Reply::JSON(404, R"({"message":"No such container"})");
  });
  Status st = c->ConnectContainer(bg, "web", "net-a", "10.1.0.7", kWebID);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "failed to connect container web to network net-a: Error response from daemon: No "
            "such container");
}

}  // namespace
}  // namespace corvane::docker::testing
