// The Engine's event stream: cutting it into events, decoding them, and one subscription
// against a fake Engine that streams, drops and ends on demand.

#include "docker/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "docker/client_fixture_test.h"
#include "docker/url.h"

namespace corvane::docker::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Carries both the older fields (status, id) and the current ones (Action, Actor), as one line
// without white space between the members.
const char* kStartEvent =
    R"({"status":"start","id":"4f1e","from":"busybox","Type":"container","Action":"start",)"
    R"("Actor":{"ID":"4f1e","Attributes":{"image":"busybox","name":"web-1"}},"scope":"local",)"
    R"("time":1766233200,"timeNano":1766233200000000000})";

// The same stream must give the same objects however it is cut, which holds only if the splitter
// keeps its depth, string and escape state from one Feed to the next.
TEST(JsonObjectSplitterTest, CutsObjectsWhateverThePieces) {
  // The second object hides a brace in a string and an escaped quote followed by a brace. The
  // third ends its string with an escaped backslash, so the quote after it does close the string.
  const std::string stream = std::string(kStartEvent) + "\n" +
                             R"({"a":"a } in a string","b":["\"{"],"c":{"d":{}}})" + "\r\n\t " +
                             R"({"e":"\\"})" + "\n";
  const std::vector<std::string> want = {
      kStartEvent, R"({"a":"a } in a string","b":["\"{"],"c":{"d":{}}})", R"({"e":"\\"})"};
  // Pieces of one byte put a cut at every possible place, such as between a backslash and the
  // character it escapes. The full size is the case without cuts.
  for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    JsonObjectSplitter splitter;
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += piece) {
      ASSERT_TRUE(splitter.Feed(std::string_view(stream).substr(i, piece), got).ok());
    }
    EXPECT_EQ(got, want);
  }
}

// The last two rows fail by size. The 18-byte object fails at its 11th byte, and the one that
// never closes at its 1025th, so neither is held in full before it is refused.
TEST(JsonObjectSplitterTest, RefusesWhatIsNotAnObjectStream) {
  struct Row {
    const char* what;
    std::string data;
    size_t limit;
    std::string error;
  } rows[] = {
      {"a bare value", "[1]", 1024, "unexpected byte 0x5b between events"},
      {"text after an object", "{} x", 1024, "unexpected byte 0x78 between events"},
      {"an HTML page", "<html>", 1024, "unexpected byte 0x3c between events"},
      {"an object over the limit", R"({"a":"0123456789"})", 10, "event longer than 10 bytes"},
      {"an endless object", std::string("{\"a\":[") + std::string(2000, '['), 1024,
       "event longer than 1024 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new splitter for each row, since one that has failed can't be used again.
    JsonObjectSplitter splitter(r.limit);
    std::vector<std::string> got;
    Status s = splitter.Feed(r.data, got);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), r.error);
  }
}

// Covers the fallbacks in DecodeEvent: where the ID comes from, and what fills the action when
// "Action" is absent.
TEST(DecodeEventTest, ReadsTheCurrentAndTheOlderForm) {
  auto ev = DecodeEvent(kStartEvent);
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  EXPECT_EQ(ev.value().id, "4f1e");
  EXPECT_EQ(ev.value().name, "web-1");
  EXPECT_EQ(ev.value().action, "start");
  EXPECT_EQ(ev.value().type, "container");

  // With no Action and no Actor, the action comes from "status" and the ID from the top level,
  // while the name stays empty.
  auto old = DecodeEvent(R"({"status":"start","id":"77aa","from":"busybox"})");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old.value().id, "77aa");
  EXPECT_EQ(old.value().name, "");
  EXPECT_EQ(old.value().action, "start");

  // Only the one leading slash goes: "/db" becomes "db".
  auto slash = DecodeEvent(R"({"Action":"start","Actor":{"Attributes":{"name":"/db"}}})");
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ(slash.value().name, "db");
}

// The container's ID is an attribute of connect and disconnect events, and stays empty for the
// others.
TEST(DecodeEventTest, ReadsNetworkEvents) {
  struct Row {
    const char* text;
    // Initialised in the order of Event's fields: type, id, name, action, container.
    Event want;
  } rows[] = {
      {R"({"Type":"network","Action":"create","Actor":{"ID":"n1","Attributes":)"
       R"({"name":"app-net","type":"bridge"}},"scope":"local","time":1766233200})",
       {"network", "n1", "app-net", "create", ""}},
      {R"({"Type":"network","Action":"connect","Actor":{"ID":"n1","Attributes":)"
       R"({"container":"c0ffee","name":"app-net","type":"bridge"}}})",
       {"network", "n1", "app-net", "connect", "c0ffee"}},
      {R"({"Type":"network","Action":"destroy","Actor":{"ID":"n2","Attributes":{"name":"x"}}})",
       {"network", "n2", "x", "destroy", ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto ev = DecodeEvent(r.text);
    ASSERT_TRUE(ev.ok()) << ev.error().text();
    EXPECT_EQ(ev.value().type, r.want.type);
    EXPECT_EQ(ev.value().id, r.want.id);
    EXPECT_EQ(ev.value().name, r.want.name);
    EXPECT_EQ(ev.value().action, r.want.action);
    EXPECT_EQ(ev.value().container, r.want.container);
  }
}

// A wrong type must be an error, not an empty field, or a malformed event would pass for one
// without a name. Errors for "name" and "container" carry the same path, because DecodeEvent gives
// both as events.Actor.Attributes.
TEST(DecodeEventTest, WrongTypesAreErrors) {
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {R"({"Action":7})",
       "json: cannot unmarshal number 7 into events.Message.Action of type string"},
      {R"({"Actor":"x"})", "json: cannot unmarshal string into Actor of type events.Actor"},
      {R"({"Actor":{"Attributes":{"name":true}}})",
       "json: cannot unmarshal bool into events.Actor.Attributes of type string"},
      {R"({"Type":["network"]})",
       "json: cannot unmarshal array into events.Message.Type of type string"},
      {R"({"Actor":{"Attributes":{"container":1}}})",
       "json: cannot unmarshal number 1 into events.Actor.Attributes of type string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto ev = DecodeEvent(r.text);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().text(), r.error);
  }
}

// A fake Engine whose /events answers are streams the test feeds; each subscription gets a
// stream of its own.
class EventStreamTest : public UnixDaemonTest {
 protected:
  void SetUp() override {
    UnixDaemonTest::SetUp();
    // Paths other than the event stream get the fake's usual reply. The new stream is stored
    // before the reply is returned, so Stream() can find it as soon as the subscription is
    // answered.
    daemon->SetHandler([this](const RecordedRequest& r) {
      if (r.path != "/v1.51/events") return daemon->DefaultReply(r);
      auto s = std::make_shared<ChunkedStream>();
      std::lock_guard<std::mutex> lock(mu);
      streams.push_back(s);
      return Reply::Stream(s);
    });
    // The fixed version keeps the request path equal to the one the handler compares with.
    client = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  }

  // Follows on a thread of its own until the subscription returns.
  void Follow(const Context& ctx) {
    // The context is captured by value because the thread can outlive the caller's reference. Any
    // earlier follower must be joined first: assigning to a joinable std::thread ends the process.
    follower = std::thread([this, ctx] {
      Status s = client->FollowEvents(
          ctx, [this] { opened++; },
          [this](const Event& ev) {
            std::lock_guard<std::mutex> lock(mu);
            names.push_back(ev.name);
          });
      // The result and the flag change under one lock, so a test that has seen `done` can read
      // `result`; the follower writes nothing after that.
      std::lock_guard<std::mutex> lock(mu);
      result = s.ok() ? "ok" : s.error().text();
      done = true;
    });
  }
  std::shared_ptr<ChunkedStream> Stream() {
    // Tries 200 times, 10 ms apart, so it gives up after about 2 s. It then marks the test as
    // failed and returns an unconnected stream, which spares the callers a null check.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!streams.empty()) return streams.back();
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "no subscription came";
    return std::make_shared<ChunkedStream>();
  }
  // Waits until `pred` holds (under the lock), at most 5 s.
  bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Runs with `mu` held, so a predicate must not lock it again: std::mutex is not recursive.
        if (pred()) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  void TearDown() override {
    // Destroying a joinable thread would end the process, and the follower uses this fixture's
    // members. The join waits for the subscription to return, so each test has to end its own
    // stream.
    if (follower.joinable()) follower.join();
  }

  std::unique_ptr<Client> client;
  std::thread follower;
  // The handler and the follower write `streams`, `names`, `result` and `done` under this lock;
  // `opened` is atomic and needs none.
  std::mutex mu;
  std::vector<std::shared_ptr<ChunkedStream>> streams;
  std::vector<std::string> names;
  std::string result;
  bool done = false;
  std::atomic<int> opened{0};
};

// Sends one and a half events, closes the client's idle connections, then sends the other half.
// The second event can only arrive if both the stream and the splitter's partial object survive
// Close().
TEST_F(EventStreamTest, DeliversEventsAsTheyComeAndSurvivesTheIdleRelease) {
  Follow(bg);
  auto s = Stream();
  ASSERT_TRUE(s->WaitOpened(std::chrono::seconds(5)));
  ASSERT_TRUE(Eventually([this] { return opened == 1; }));
  const auto req = daemon->APIRequests().back();
  EXPECT_EQ(req.target, "/v1.51/events?filters=" + QueryEscape(EventFilter()));
  EXPECT_EQ(EventFilter(), R"({"event":["start","create","destroy","connect","disconnect"],)"
                           R"("type":["container","network"]})");
  std::string two = std::string(kStartEvent) + "\n" + R"({"Action":"start","Actor":{"ID":"9",)";
  s->Send(two);
  // One name and not two: the unfinished second object must not be delivered.
  ASSERT_TRUE(Eventually([this] { return names.size() == 1; }));
  // Releasing the idle connections at stop leaves the stream's own connection alone.
  EXPECT_TRUE(client->Close().ok());
  s->Send(R"("Attributes":{"name":"db-1"}}})"
          "\n");
  ASSERT_TRUE(Eventually([this] { return names.size() == 2; }));
  EXPECT_EQ(names, (std::vector<std::string>{"web-1", "db-1"}));
  // Even an orderly end makes FollowEvents return an error, since a subscription has no successful
  // end.
  s->End();
  ASSERT_TRUE(Eventually([this] { return done; }));
  EXPECT_EQ(result, "failed to follow container events: the Docker daemon ended the stream");
}

TEST_F(EventStreamTest, EndsWithAnErrorThatSaysWhy) {
  struct Row {
    const char* what;
    std::function<void(ChunkedStream&)> act;
    const char* prefix;
  } rows[] = {
      {"dropped", [](ChunkedStream& s) { s.Drop(); }, "failed to follow container events: "},
      {"garbage", [](ChunkedStream& s) { s.Send("<html>"); },
       "failed to read container events: unexpected byte 0x3c between events"},
      {"an event of the wrong shape", [](ChunkedStream& s) { s.Send(R"({"Action":1})"); },
       "failed to read container events: json: cannot unmarshal number 1 into "
       "events.Message.Action of type string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      // Without this reset Stream() could hand back the previous row's stream, and the wait for
      // `done` would succeed at once.
      std::lock_guard<std::mutex> lock(mu);
      streams.clear();
      done = false;
    }
    Follow(bg);
    auto s = Stream();
    ASSERT_TRUE(s->WaitOpened(std::chrono::seconds(5)));
    r.act(*s);
    ASSERT_TRUE(Eventually([this] { return done; }));
    // Needed before the next row's Follow assigns a new thread to `follower`.
    follower.join();
    // Compares only the beginning, as the "dropped" row leaves open what the transport says about
    // a broken connection.
    EXPECT_TRUE(result.starts_with(r.prefix)) << result;
  }
}

TEST_F(EventStreamTest, RefusedSubscription) {
  // Takes the place of the streaming handler from SetUp, so no stream is created. FollowEvents can
  // run on the test's own thread because the refusal makes it return.
  daemon->SetHandler(
      [](const RecordedRequest&) { return Reply::JSON(500, R"({"message":"events are off"})"); });
  // onOpen must not run for a refused subscription, so calling it fails the test.
  Status refused = client->FollowEvents(
      bg, [] { ADD_FAILURE() << "not accepted"; }, [](const Event&) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "failed to follow container events: Error response from daemon: events are off");
}

TEST_F(EventStreamTest, TheStopTokenEndsTheStream) {
  const Context stop = Context::WithCancel(bg);
  Follow(stop);
  // Waits for the open stream, so that the cancel ends a running subscription and not one that is
  // still connecting.
  ASSERT_TRUE(Stream()->WaitOpened(std::chrono::seconds(5)));
  const auto cancelled = Clock::now();
  stop.Cancel();
  ASSERT_TRUE(Eventually([this] { return done; }));
  // The stream is silent at this point, so the cancel has to be noticed without any new bytes to
  // wake the reader.
  EXPECT_LT(Clock::now() - cancelled, milliseconds(1500));
  // The two checks leave out the URL in the middle. The ending shows that the context's own error
  // replaced curl's words.
  EXPECT_TRUE(result.starts_with("failed to follow container events: Get ")) << result;
  EXPECT_TRUE(result.ends_with(": context canceled")) << result;
}

}  // namespace
}  // namespace corvane::docker::testing
