// HTTPS with client certificates against a TLS fake daemon on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "docker/client.h"
#include "docker/fake_daemon_test.h"
#include "docker/test_certs_test.h"

namespace corvane::docker::testing {
namespace {

// A real client talks HTTPS to a fake daemon that holds the server certificate and the CA for
// checking clients, and the tests look at the handshake, the recorded requests and the exact error
// texts. The fixture writes the certificates, starts the daemon on them and builds clients from
// environment values alone. Tests that need a failure change one side: the client's certificate
// directory, the daemon's certificate, the scheme or the proxy. The whole suite runs once for each
// TLS version handed to the daemon.
const Reply kRunning = Reply::JSON(200, R"({"State":{"Running":true,"Pid":77}})");

// The parameter is the TLS version constant passed to the daemon's setup. The client is never told
// of it.
class TLSTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Has to come before the daemon is made, whose setup names the files written here.
    material = TLSMaterial::WriteTo(dir.path());
    daemon = FakeDaemon::OnTCP(FakeDaemon::TLSSetup{
        dir.File("server-cert.pem"), dir.File("server-key.pem"), dir.File("ca.pem"), GetParam()});
    daemon->SetHandler([](const RecordedRequest& r) { return Named(r, kRunning); });
  }
  // Reads the port of the current daemon, so a test that replaces `daemon` gets the new address.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(daemon->port()); }
  // Returns nullptr after a recorded failure, since gtest's ASSERT macros can't be used in a
  // function that returns a value. With the version pinned, the first request the daemon sees is
  // the test's own.
  std::unique_ptr<Client> MakeClient(const std::string& certPath) {
    auto c = Client::NewClient(Env({{"DOCKER_HOST", "tcp://" + Addr()},
                                    {"DOCKER_CERT_PATH", certPath},
                                    {"DOCKER_API_VERSION", "1.51"}}));
    if (!c.ok()) {
      ADD_FAILURE() << c.error().text();
      return nullptr;
    }
    return std::move(c).value();
  }

  // Declared before `daemon` and so destroyed after it: the directory outlives the daemon that was
  // set up with its files.
  TempDir dir;
  TLSMaterial material;
  std::unique_ptr<FakeDaemon> daemon;
  const Context bg = Context::Background();
};

TEST_P(TLSTest, MutualTLSRequest) {
  auto c = MakeClient(dir.path());
  auto pid = c->GetContainerPID(bg, "x");
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(pid.value(), 77);
  EXPECT_EQ(daemon->Requests().at(0).target, "/v1.51/containers/x/json");
}

TEST_P(TLSTest, OffersTLS12AndUpWithTheSixSuites) {
  auto c = MakeClient(dir.path());
  ASSERT_TRUE(c->GetContainerPID(bg, "x").ok());
  std::vector<uint16_t> tls12;
  for (uint16_t id : daemon->OfferedCiphers()) {
    // The TLS 1.3 suites are numbered 0x13xx: 0x1301 >> 8 is 0x13, while 0xc02b >> 8 is 0xc0. They
    // are left out because the client restricts only the TLS 1.2 list.
    const bool tls13 = (id >> 8) == 0x13;
    if (!tls13 && id != 0x00ff) tls12.push_back(id);  // 0x00ff: the renegotiation signal
  }
  std::sort(tls12.begin(), tls12.end());
  // The ids of the six suites in kTLS12Ciphers. Both sides are sorted, so the order of preference
  // is not tested.
  EXPECT_EQ(tls12, (std::vector<uint16_t>{0xc02b, 0xc02c, 0xc02f, 0xc030, 0xcca8, 0xcca9}));
  std::vector<uint16_t> versions = daemon->OfferedVersions();
  std::sort(versions.begin(), versions.end());
  // 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3. Both are offered whichever version the daemon was set
  // up with.
  EXPECT_EQ(versions, (std::vector<uint16_t>{0x0303, 0x0304}));
}

TEST_P(TLSTest, RejectedClientCertificateGivesTheHint) {
  // A client certificate from a CA the daemon doesn't trust.
  TempDir other;
  KeyPair otherCA = MakeCA("other CA");
  KeyPair stranger = MakeLeaf("stranger", otherCA, false, "");
  // The client keeps the right CA and accepts the daemon, so the only thing left to be refused is
  // its own certificate. That one comes with its matching key and passes the checks made when the
  // files are loaded.
  std::filesystem::copy_file(dir.File("ca.pem"), other.File("ca.pem"));
  WriteCert(stranger, other.File("cert.pem"));
  WriteKey(stranger, other.File("key.pem"));

  auto c = MakeClient(other.path());
  auto pid = c->GetContainerPID(bg, "x");
  ASSERT_FALSE(pid.ok());
  const std::string want =
      "failed to inspect container x: the server probably has client authentication "
      "(--tlsverify) enabled; check your TLS client certification settings: Get \"https://" +
      Addr() + "/v1.51/containers/x/json\": ";
  // Only the start is compared; what follows is the TLS library's text, of which the next check
  // wants just the alert's name.
  EXPECT_EQ(pid.error().text().substr(0, want.size()), want);
  EXPECT_NE(pid.error().text().find("alert bad certificate"), std::string::npos)
      << pid.error().text();
}

TEST_P(TLSTest, UntrustedDaemonCertificate) {
  // The client trusts another CA than the one that issued the daemon's certificate. What the
  // verification reports depends on what the daemon presents: its certificate alone, or that
  // and its (self-signed) CA.
  WriteFile(dir.File("server-chain.pem"),
            ReadFile(dir.File("server-cert.pem")) + ReadFile(dir.File("ca.pem")));
  struct Row {
    const char* what;
    std::string certFile, problem;
  } rows[] = {
      {"the certificate alone", dir.File("server-cert.pem"),
       "unable to get local issuer certificate"},
      {"with its CA", dir.File("server-chain.pem"), "self-signed certificate in certificate chain"},
  };
  // The reverse of the test above: the daemon's CA is swapped for another, while the client's
  // certificate and key stay those that the daemon accepts.
  TempDir other;
  WriteCert(MakeCA("other CA"), other.File("ca.pem"));
  std::filesystem::copy_file(dir.File("cert.pem"), other.File("cert.pem"));
  std::filesystem::copy_file(dir.File("key.pem"), other.File("key.pem"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Takes the place of the daemon from SetUp and has another port, so the client must be made
    // after it. No handler is set, as the handshake fails first.
    daemon = FakeDaemon::OnTCP(FakeDaemon::TLSSetup{r.certFile, dir.File("server-key.pem"),
                                                    dir.File("ca.pem"), GetParam()});
    auto c = MakeClient(other.path());
    ASSERT_NE(c, nullptr);
    auto pid = c->GetContainerPID(bg, "x");
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().text(),
              "failed to inspect container x: error during connect: Get "
              "\"https://" +
                  Addr() +
                  "/v1.51/containers/x/json\": SSL certificate "
                  "problem: " +
                  r.problem);
    // The client gives up during the handshake, before any HTTP is sent.
    EXPECT_TRUE(daemon->Requests().empty());
  }
}

TEST_P(TLSTest, PlainHTTPAgainstTLS) {
  // Without DOCKER_CERT_PATH the client speaks plain HTTP. The daemon's reply to that has no HTTP
  // status line, which libcurl reports as HTTP/0.9; the hint about TLS is added to that message.
  auto c =
      Client::NewClient(Env({{"DOCKER_HOST", "tcp://" + Addr()}, {"DOCKER_API_VERSION", "1.51"}}));
  ASSERT_TRUE(c.ok());
  auto pid = c.value()->GetContainerPID(bg, "x");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().text(),
            "failed to inspect container x: Get \"http://" + Addr() +
                "/v1.51/containers/x/json\": Received HTTP/0.9 when not allowed.\n* Are you trying "
                "to connect to a TLS-enabled daemon without TLS?");
}

TEST_P(TLSTest, HTTPSProxyIsAskedForATunnel) {
  // A plain daemon plays the proxy. Names under .invalid never resolve, so the request can only
  // get there if the client leaves the name to the proxy. HTTP_PROXY names a different port, so
  // choosing it by mistake would leave this record empty.
  auto proxy = FakeDaemon::OnTCP();
  proxy->SetHandler([](const RecordedRequest&) { return Reply::Text(403, "no tunnels here"); });
  auto c = Client::NewClient(Env({{"DOCKER_HOST", "tcp://docker.invalid:2376"},
                                  {"DOCKER_CERT_PATH", dir.path()},
                                  {"DOCKER_API_VERSION", "1.51"},
                                  {"HTTP_PROXY", "http://127.0.0.1:1"},
                                  {"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy->port())}}));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c.value()->GetContainerPID(bg, "x").ok());
  auto reqs = proxy->Requests();
  // The refused CONNECT is the only request: nothing meant for the Engine is sent to the proxy in
  // its place.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "docker.invalid:2376");
}

INSTANTIATE_TEST_SUITE_P(Versions, TLSTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must differ from each other.
                           return info.param == TLS1_2_VERSION ? "TLS12Daemon" : "TLS13Daemon";
                         });

}  // namespace
}  // namespace corvane::docker::testing
