// The bounds of every Engine request: the size of a successful answer's body and the time
// limit of a request.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "docker/api_client.h"
#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

class LimitsTest : public UnixDaemonTest {
 protected:
  void SetUp() override {
    UnixDaemonTest::SetUp();
    MakeClient();  // sets libcurl and SIGPIPE up for the process
  }

  std::unique_ptr<ApiClient> MakeApiClient(RequestLimits limits) {
    auto endpoint = ParseEndpoint(Host());
    EXPECT_TRUE(endpoint.ok());
    return std::make_unique<ApiClient>(std::move(endpoint).value(), std::nullopt, ProxySettings{},
                                       "1.51", limits);
  }

  std::string URL() const { return URLBase() + "/v1.51/containers/x/json"; }

  static std::string Outcome(const Result<ContainerState>& r) {
    if (!r.ok()) return r.error().text();
    return r.value().running ? "running" : "not running";
  }
};

// An inspection answer of exactly `size` bytes of valid JSON.
std::string answerOf(size_t size) {
  std::string body = R"({"State":{"Running":true,"Pid":7},"Pad":")";
  body += std::string(size - body.size() - 2, 'a');
  return body + "\"}";
}

TEST_F(LimitsTest, AnAnswerBodyPastTheLimitFailsItsRequestAndTheNextGoesOn) {
  constexpr size_t kLimit = 100000;  // the fake sends it in more than one piece
  RequestLimits limits;
  limits.answerBodyLimit = kLimit;
  auto cli = MakeApiClient(limits);

  struct Row {
    const char* what;
    size_t size;
    std::string want;
  } rows[] = {
      {"exactly the limit", kLimit, "running"},
      {"one byte more", kLimit + 1,
       "Get \"" + URL() + "\": the answer's body is longer than the limit of 100000 bytes"},
      {"far more", 50 * kLimit,
       "Get \"" + URL() + "\": the answer's body is longer than the limit of 100000 bytes"},
      {"a small answer after the failures", 100, "running"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    daemon->SetHandler(
        [size = r.size](const RecordedRequest&) { return Reply::JSON(200, answerOf(size)); });
    EXPECT_EQ(Outcome(cli->ContainerInspect(bg, "x")), r.want);
  }
  // Each failure closed its connection; the others were reused.
  EXPECT_EQ(daemon->Connections(), 3);
}

TEST_F(LimitsTest, ARequestWithoutAnswerFailsAtTheTimeLimit) {
  daemon->SetHandler([](const RecordedRequest&) { return Reply::Hang(Reply{}); });
  RequestLimits limits;
  limits.timeLimit = std::chrono::milliseconds(200);
  auto cli = MakeApiClient(limits);

  EXPECT_EQ(Outcome(cli->ContainerInspect(bg, "x")),
            "Get \"" + URL() + "\": no answer within 200ms, the time limit of an Engine request");

  // A caller's deadline that comes first keeps its own text.
  const Context sooner = Context::WithTimeout(bg, std::chrono::milliseconds(50));
  EXPECT_EQ(Outcome(cli->ContainerInspect(sooner, "x")),
            "Get \"" + URL() + "\": context deadline exceeded");
  daemon->ReleaseHung();

  daemon->SetHandler(
      [](const RecordedRequest&) { return Reply::JSON(200, R"({"State":{"Running":true}})"); });
  EXPECT_EQ(Outcome(cli->ContainerInspect(bg, "x")), "running");
}

// The event stream has no natural end: the request time limit never cuts it.
TEST_F(LimitsTest, TheEventStreamOutlivesTheTimeLimit) {
  auto stream = std::make_shared<ChunkedStream>();
  daemon->SetHandler([stream](const RecordedRequest& r) {
    return r.path == "/v1.51/events" ? Reply::Stream(stream) : Reply::JSON(404, "{}");
  });
  RequestLimits limits;
  limits.timeLimit = std::chrono::milliseconds(100);
  auto cli = MakeApiClient(limits);
  std::string got;
  std::thread sender([&] {
    stream->WaitOpened(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // four time limits
    stream->Send("late");
    stream->End();
  });
  Status st = cli->Events(
      bg, "{}", [] {},
      [&](std::string_view data) {
        got += data;
        return true;
      });
  sender.join();
  EXPECT_EQ(got, "late");
  EXPECT_TRUE(st.ok()) << st.error().text();
}

// A subscription whose answer stalls before its headers fails at the headers' limit, with a
// text that says so; the caller's own end keeps its text.
TEST_F(LimitsTest, AStalledSubscriptionFailsAtTheHeadersLimit) {
  daemon->SetHandler([](const RecordedRequest&) { return Reply::Hang(Reply{}); });
  RequestLimits limits;
  limits.streamHeadersLimit = std::chrono::milliseconds(300);
  auto cli = MakeApiClient(limits);
  auto follow = [&](const Context& ctx) {
    Status st = cli->Events(
        ctx, "{}", [] { ADD_FAILURE() << "no headers came"; },
        [](std::string_view) {
          ADD_FAILURE() << "no body came";
          return true;
        });
    return st.ok() ? std::string("ok") : st.error().text();
  };
  const std::string url = URLBase() + "/v1.51/events?filters=%7B%7D";
  EXPECT_EQ(follow(bg), "Get \"" + url +
                            "\": no answer headers within 300ms, the time limit of a subscription");
  const Context stop = Context::WithCancel(bg);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Cancel();
  });
  EXPECT_EQ(follow(stop), "Get \"" + url + "\": context canceled");
  stopper.join();
  daemon->ReleaseHung();
}

}  // namespace
}  // namespace corvane::docker::testing
