// The list of running containers with their main processes: one list request, an inspection of
// each entry that carries no process, and the texts of what can go wrong.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docker/client_fixture_test.h"
#include "docker/url.h"

namespace corvane::docker::testing {
namespace {

// This filter has the list form even at 1.51, where the filter for network names has the map form.
constexpr const char* kRunningQuery = "filters=%7B%22status%22%3A%5B%22running%22%5D%7D";

// The part of a container that the test compares. The defaulted operator== lets whole vectors be
// compared in one expectation, order included.
struct Seen {
  std::string name;
  int64_t pid;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<RunningContainer>& running) {
  std::vector<Seen> out;
  for (const RunningContainer& r : running) out.push_back({r.name, r.pid});
  return out;
}

class RunningContainersTest : public UnixDaemonTest {
 protected:
  // Lists `list`; inspects each id of `inspections`, and answers 404 for any other.
  void Serve(std::string list, std::map<std::string, std::string> inspections) {
    // The list path has to be tested first: it also starts with "/v1.51/containers/" and would
    // otherwise be answered with 404. The list and the inspections are captured by copy, as the
    // handler outlives this call.
    daemon->SetHandler([this, list, inspections](const RecordedRequest& r) {
      if (r.path == "/v1.51/containers/json") return Reply::JSON(200, list);
      for (const auto& [id, body] : inspections) {
        if (r.path == "/v1.51/containers/" + id + "/json") return Reply::JSON(200, body);
      }
      if (r.path.starts_with("/v1.51/containers/")) {
        return Reply::JSON(404, R"({"message":"No such container: gone"})");
      }
      return daemon->DefaultReply(r);
    });
  }
  // The inspection of a running container, cut down to the State object.
  static std::string Running(int64_t pid) {
    return R"({"State":{"Status":"running","Running":true,"Pid":)" + std::to_string(pid) + "}}";
  }
};

TEST_F(RunningContainersTest, OneListThenAnInspectionByIdOfEachEntryWithoutAProcess) {
  // One entry for each case. "aaa" is plain. "bbb" has the link alias "/web/db" before its own
  // name "/db", and the one without an inner slash wins. "ccc" carries Pid 77 and has no names.
  // "ddd" has stopped since the list was made, and "eee" has no inspection, so it gets 404. "fff"
  // lacks the Names field altogether.
  Serve(R"([{"Id":"aaa","Names":["/web"]},)"
        R"({"Id":"bbb","Names":["/web/db","/db"]},)"
        R"({"Id":"ccc","Names":[],"Pid":77},)"
        R"({"Id":"ddd","Names":["/stopped"]},)"
        R"({"Id":"eee","Names":["/removed"]},)"
        R"({"Id":"fff"}])",
        {{"aaa", Running(4242)},
         {"bbb", Running(4343)},
         {"ddd", R"({"State":{"Status":"exited","Running":false,"Pid":0}})"},
         {"fff", Running(4545)}});
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  auto running = c->RunningContainers(bg);
  ASSERT_TRUE(running.ok()) << running.error().text();
  EXPECT_EQ(seen(running.value()),
            (std::vector<Seen>{{"web", 4242}, {"db", 4343}, {"ccc", 77}, {"fff", 4545}}))
      << "a link's alias is not the name; a stopped or removed container is left out; the id "
         "stands in for a missing name";

  std::vector<std::string> targets;
  for (const RecordedRequest& r : daemon->Requests()) {
    EXPECT_EQ(r.method, "GET");
    targets.push_back(r.target);
  }
  // The inspections follow the order of the list, one for each entry except "ccc". Those of "ddd"
  // and "eee" are sent too, since only their answers show that they are to be left out.
  EXPECT_EQ(targets,
            (std::vector<std::string>{std::string("/v1.51/containers/json?") + kRunningQuery,
                                      "/v1.51/containers/aaa/json", "/v1.51/containers/bbb/json",
                                      "/v1.51/containers/ddd/json", "/v1.51/containers/eee/json",
                                      "/v1.51/containers/fff/json"}))
      << "the entry that carries its process is not inspected";
  // Ties the constant to its readable form; substr(8) drops the leading "filters=", which has
  // eight characters.
  EXPECT_EQ(QueryEscape(R"({"status":["running"]})"), std::string(kRunningQuery).substr(8));
}

TEST_F(RunningContainersTest, NoneRunningIsAnEmptyList) {
  // A body of null is taken as an empty list, not as a value of the wrong type.
  for (const char* body : {"[]", "null"}) {
    SCOPED_TRACE(body);
    Serve(body, {});
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    auto running = c->RunningContainers(bg);
    ASSERT_TRUE(running.ok()) << running.error().text();
    EXPECT_TRUE(running.value().empty());
  }
}

TEST_F(RunningContainersTest, GarbageAndFailuresAreErrors) {
  // Valid JSON with the PID as a string: the list is accepted, and the failure comes only from the
  // inspection that follows.
  const std::string inspectGarbage = R"({"State":{"Running":true,"Pid":"12"}})";
  // The rows go from the outside in: the JSON itself, the list, an entry, its fields, and at last
  // an inspection. One bad entry fails the whole call. The texts quote the value for numbers
  // ("number 7") but give just the type for strings, objects and booleans. The last row names the
  // container "web", not "aaa", because the name is settled before the inspection.
  struct Row {
    const char* what;
    std::string list;
    std::map<std::string, std::string> inspections;
    std::string want;
  } rows[] = {
      {"not JSON",
       "[{",
       {},
       "failed to list running containers: parse error at line 1, column 3: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
      {"not a list",
       R"({"Id":"aaa"})",
       {},
       "failed to list running containers: json: cannot unmarshal object into a value of type "
       "[]container.Summary"},
      {"an entry that is not an object",
       R"([7])",
       {},
       "failed to list running containers: json: cannot unmarshal number 7 into a value of type "
       "container.Summary"},
      {"an id of another type",
       R"([{"Id":5}])",
       {},
       "failed to list running containers: json: cannot unmarshal number 5 into "
       "container.Summary.Id of type string"},
      {"names that are not a list",
       R"([{"Id":"a","Names":"/web"}])",
       {},
       "failed to list running containers: json: cannot unmarshal string into "
       "container.Summary.Names of type []string"},
      {"a name that is not a text",
       R"([{"Id":"a","Names":[null]}])",
       {},
       "failed to list running containers: json: cannot unmarshal null into "
       "container.Summary.Names of type string"},
      {"a process of another type",
       R"([{"Id":"a","Pid":true}])",
       {},
       "failed to list running containers: json: cannot unmarshal bool into "
       "container.Summary.Pid of type int"},
      {"an entry with neither id nor name",
       R"([{}])",
       {},
       "failed to list running containers: an entry has neither id nor name"},
      {"an inspection that makes no sense",
       R"([{"Id":"aaa","Names":["/web"]}])",
       {{"aaa", inspectGarbage}},
       "failed to inspect container web: json: cannot unmarshal string into State.Pid of type "
       "int"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Replaces the handler of the row before, so each row sees only its own list and inspections.
    Serve(r.list, r.inspections);
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    auto running = c->RunningContainers(bg);
    ASSERT_FALSE(running.ok());
    EXPECT_EQ(running.error().text(), r.want);
  }

  // Here the list request itself fails, so the daemon's message follows the text about listing and
  // no container is named.
  daemon->SetHandler([](const RecordedRequest&) {
    return Reply::JSON(500, R"({"message":"the daemon is shutting down"})");
  });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  auto running = c->RunningContainers(bg);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().text(),
            "failed to list running containers: Error response from daemon: the daemon is "
            "shutting down");

  // The list succeeds and the inspection gets 500. Unlike the 404 of a removed container, this
  // must not drop the entry silently. The entry has no name, so its id stands in the text.
  daemon->SetHandler([](const RecordedRequest& r) {
    if (r.path == "/v1.51/containers/json") return Reply::JSON(200, R"([{"Id":"aaa"}])");
    return Reply::JSON(500, R"({"message":"boom"})");
  });
  running = c->RunningContainers(bg);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().text(),
            "failed to inspect container aaa: Error response from daemon: boom")
      << "only an absent container is left out";
}

}  // namespace
}  // namespace corvane::docker::testing
