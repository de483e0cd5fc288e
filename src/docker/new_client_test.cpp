// NewClient: the environment, read in its order, and every way it can be refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "docker/client.h"
#include "docker/fake_daemon_test.h"
#include "docker/test_certs_test.h"

namespace corvane::docker::testing {
namespace {

// Fixture for building clients from a made-up environment, with fresh TLS files in a temporary
// directory for each test. No daemon runs, since the tests look only at whether NewClient succeeds
// and at the text it fails with.
class NewClientTest : public ::testing::Test {
 protected:
  void SetUp() override { material = TLSMaterial::WriteTo(dir.path()); }

  // Success is turned into "<client>", so that a table can hold accepted and refused settings in
  // one column.
  std::string ErrorFor(std::map<std::string, std::string> env) {
    auto c = Client::NewClient(Env(std::move(env)));
    return c.ok() ? "<client>" : c.error().text();
  }

  TempDir dir;
  TLSMaterial material;
};

// The length limit is tested from both sides: longPath is "/" and 108 letters, 109 bytes, and is
// refused; without its slash it is 108 bytes and passes. An empty DOCKER_HOST counts as unset.
// Accepted rows need no listener, because making a client does not connect.
TEST_F(NewClientTest, EndpointRefusals) {
  const std::string longPath = "/" + std::string(108, 's');
  struct Row {
    const char* what;
    std::string host, want;
  } rows[] = {
      {"no protocol", "/var/run/docker.sock",
       "failed to create Docker client: unable to parse docker host `/var/run/docker.sock`"},
      {"nothing after ://", "unix://",
       "failed to create Docker client: unable to parse docker host `unix://`"},
      {"socket path too long", "unix://" + longPath,
       "failed to create Docker client: unix socket path \"" + longPath + "\" is too long"},
      {"108 bytes is allowed", "unix://" + longPath.substr(1), "<client>"},
      {"npipe", "npipe:////./pipe/docker_engine",
       "failed to create Docker client: protocol not available"},
      {"another protocol is TCP", "fd://10.0.0.5:2375", "<client>"},
      {"unset means the default", "", "<client>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ErrorFor({{"DOCKER_HOST", r.host}}), r.want);
  }
}

TEST_F(NewClientTest, TLSMaterialRefusals) {
  // Each row spoils fresh material in a directory made anew, so that nothing one row leaves
  // (a directory named ca.pem, say) reaches the next.
  const std::string d = dir.File("certs");
  auto ca = d + "/ca.pem", cert = d + "/cert.pem", key = d + "/key.pem";
  // Start of the texts about cert.pem and key.pem; those about ca.pem have wordings of their own.
  const std::string pair = "failed to create Docker client: could not load X509 key pair: ";
  struct Row {
    const char* what;
    // Run after the row's files are written. The functions capture by reference, so
    // material.client and material.server are the certificates of the current row and not those
    // that existed when the table was built.
    std::function<void()> spoil;
    std::string want;
  } rows[] = {
      {"all good", [] {}, "<client>"},
      {"no ca.pem", [&] { std::filesystem::remove(ca); },
       "failed to create Docker client: could not read CA certificate \"" + ca + "\": open " + ca +
           ": no such file or directory"},
      {"ca.pem is a directory",
       [&] {
         // The file has to go first, as a directory can't be made under a name in use. A directory
         // can be opened but not read, hence "read" instead of "open" in the expected text.
         std::filesystem::remove(ca);
         std::filesystem::create_directory(ca);
       },
       "failed to create Docker client: could not read CA certificate \"" + ca + "\": read " + ca +
           ": is a directory"},
      {"ca.pem without certificate", [&] { WriteFile(ca, "just text\n"); },
       "failed to create Docker client: failed to append certificates from PEM file: \"" + ca +
           "\""},
      {"no cert.pem", [&] { std::filesystem::remove(cert); },
       pair + "open " + cert + ": no such file or directory"},
      {"no key.pem", [&] { std::filesystem::remove(key); },
       pair + "open " + key + ": no such file or directory"},
      {"key.pem without PEM block", [&] { WriteFile(key, "not a key\n"); },
       pair + "no valid private key found"},
      {"encrypted key", [&] { WriteEncryptedKey(material.client, key); },
       pair + "private key is encrypted; encrypted private keys are obsolete, and not supported"},
      {"key of another certificate", [&] { WriteKey(material.server, key); },
       pair + "tls: private key does not match public key"},
      {"cert.pem holds a key", [&] { WriteKey(material.client, cert); },
       pair + "tls: failed to find certificate PEM data in certificate input, but did find a "
              "private key; PEM inputs may have been switched"},
      {"cert.pem empty", [&] { WriteFile(cert, ""); },
       pair + "tls: failed to find any PEM data in certificate input"},
      {"key.pem holds a certificate", [&] { WriteCert(material.client, key); },
       pair + "tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The order matters: empty the directory, write a full valid set, then spoil one file. Each
    // refusal then has a single cause.
    std::filesystem::remove_all(d);
    std::filesystem::create_directory(d);
    material = TLSMaterial::WriteTo(d);
    r.spoil();
    EXPECT_EQ(ErrorFor({{"DOCKER_CERT_PATH", d}}), r.want);
  }
}

// Both settings are bad, and the error is about the certificate, which shows that DOCKER_CERT_PATH
// is read before DOCKER_HOST; otherwise the text would be "protocol not available". The two
// slashes at the end of the directory don't show up in the reported path.
TEST_F(NewClientTest, CertPathComesFirstAndIsCleaned) {
  std::filesystem::remove(dir.File("ca.pem"));
  EXPECT_EQ(ErrorFor({{"DOCKER_CERT_PATH", dir.path() + "//"}, {"DOCKER_HOST", "npipe://x"}}),
            "failed to create Docker client: could not read CA certificate \"" +
                dir.File("ca.pem") + "\": open " + dir.File("ca.pem") +
                ": no such file or directory");
}

TEST_F(NewClientTest, NothingIsSent) {
  // A daemon that is down doesn't make NewClient fail.
  auto c = Client::NewClient(Env({{"DOCKER_HOST", "unix://" + dir.File("nobody.sock")}}));
  ASSERT_TRUE(c.ok());
  // The client's own version, as no probe has lowered it yet.
  EXPECT_EQ(c.value()->APIVersion(), "1.51");
}

// Making a client must leave SIGPIPE handled by a function. Ignoring it would protect this process
// too, but an ignored signal stays ignored across exec, while a handler goes back to the default
// there.
TEST_F(NewClientTest, SigpipeCannotEndTheProcess) {
  // The client is gone at the end of this statement, so what follows also shows that the handling
  // outlives it.
  ASSERT_TRUE(Client::NewClient(Env({})).ok());
  struct sigaction sa {};
  // A null new action only reads the current one.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_NE(sa.sa_handler, SIG_IGN) << "children would inherit an ignored SIGPIPE";
  ASSERT_EQ(raise(SIGPIPE), 0);  // ends the test binary unless handled
}

}  // namespace
}  // namespace corvane::docker::testing
