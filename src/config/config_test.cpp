/*
 * Checks loading from real files, and the subnet and address helpers by tables of texts. The
 * loading tests share a fixture that gives each test its own temporary directory and helpers to
 * put files, pipes and links in it. Load is judged by the model it returns or by its exact error
 * text, and in the wrapping tests also by the error's cause. The rows on ownership depend on the
 * user who runs them and are skipped without the needed rights.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::config {
namespace {

using namespace std::string_literals;

// Holds one scratch directory per test; the helpers return full paths inside it, ready to pass to
// Load.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removing entries needs write and search rights on the directory, not on the files, so a file
    // left with mode 0 goes as well.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }

  // Writing to an existing name replaces the content but keeps the file's mode and owner.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // in the file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // No process opens the writing end, so an ordinary blocking open for reading would wait forever.
  std::string fifo(const std::string& name) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }

  // The link is created at `name` and points to `target`, which symlink does not check.
  std::string link(const std::string& name, const std::string& target) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  std::string dir_;
};

TEST_F(LoadTest, LoadsAWholeModel) {
  std::string path = write("networks.json", R"({
    "networks": {"backend": {"network_name": "net-b", "subnet": "172.20.0.0/16",
                             "gateway": "172.20.0.1"}},
    "ips": {"172.20.0.2": {"ip": "172.20.0.2", "container_name": "web-1", "selector": "web"}},
    "policies": [{"service_name": "web", "from": "web-1", "to": "10.0.0.0", "port": 443}]
  })");
  Result<ConfigPtr> cfg = Load(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  const NetworksConfig& m = *cfg.value();
  ASSERT_EQ(m.Networks.size(), 1u);
  EXPECT_EQ(m.Networks.at("backend").NetworkName, "net-b");
  EXPECT_EQ(m.Networks.at("backend").Subnet, "172.20.0.0/16");
  EXPECT_EQ(m.Networks.at("backend").Gateway, "172.20.0.1");
  ASSERT_EQ(m.IPs.size(), 1u);
  EXPECT_EQ(m.IPs.at("172.20.0.2").ContainerName, "web-1");
  ASSERT_EQ(m.Policies.size(), 1u);
  EXPECT_EQ(m.Policies[0].Port, 443);
  EXPECT_EQ(m.Policies[0].To, "10.0.0.0");

  // The first result is still held, so its memory cannot be reused and different pointers prove
  // that there are two models.
  Result<ConfigPtr> again = Load(path);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value().get(), cfg.value().get()) << "each load makes a new model";
}

// A top-level null counts as an object without keys, and the newline after it is allowed.
TEST_F(LoadTest, EmptyObjectAndNullGiveAnEmptyModel) {
  for (const char* content : {"{}", "null\n"}) {
    SCOPED_TRACE(content);
    Result<ConfigPtr> cfg = Load(write("networks.json", content));
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_TRUE(cfg.value()->Networks.empty());
    EXPECT_TRUE(cfg.value()->IPs.empty());
    EXPECT_TRUE(cfg.value()->Policies.empty());
  }
}

// The files, pipe and link are created while the table is built. The row with a NUL byte first
// creates a real file "a": if the path were cut at the NUL, that file would load and the row would
// fail. The message shows the byte as the text \x00.
TEST_F(LoadTest, ReadFailuresNameThePathAsPassed) {
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  } cases[] = {
      {"a missing file", dir_ + "/absent.json",
       "failed to read config file " + dir_ + "/absent.json: No such file or directory"},
      {"a relative path", "no-such-dir/networks.json",
       "failed to read config file no-such-dir/networks.json: No such file or directory"},
      {"a directory", dir_, "failed to read config file " + dir_ + ": Is a directory"},
      {"a path below a file", write("f", "{}") + "/x",
       "failed to read config file " + dir_ + "/f/x: Not a directory"},
      {"a path with a NUL byte", write("a", "{}") + "\0b"s,
       "failed to read config file " + dir_ + "/a\\x00b: Invalid argument"},
      {"a named pipe, which would block the open", fifo("pipe"),
       "failed to read config file " + dir_ + "/pipe: Not a regular file (a named pipe)"},
      {"a link to /dev/zero, which never ends", link("zero", "/dev/zero"),
       "failed to read config file " + dir_ + "/zero: Not a regular file (a character device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConfigPtr> cfg = Load(c.path);
    if (cfg.ok()) {
      ADD_FAILURE() << "loaded";
      continue;
    }
    EXPECT_EQ(cfg.error().text(), c.error);
    ASSERT_NE(cfg.error().cause(), nullptr);
    // The expected text's tail, as long as the cause, must equal the cause, which thus holds the
    // bare reason without the path.
    EXPECT_EQ(c.error.substr(c.error.size() - cfg.error().cause()->text().size()),
              cfg.error().cause()->text());
  }
}

TEST_F(LoadTest, AnUnreadableFileFailsToRead) {
  std::string path = write("networks.json", "{}");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Root can read a file whatever its mode, so the refusal cannot be provoked there.
  if (access(path.c_str(), R_OK) == 0) GTEST_SKIP() << "running with the right to read anything";
  Result<ConfigPtr> cfg = Load(path);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text(), "failed to read config file " + path + ": Permission denied");
}

// Whoever can write the file decides the root firewall, so only root and the daemon's own user
// may, as sshd's StrictModes demands of its files.
TEST_F(LoadTest, AFileOthersCanWriteOrOwnIsRefused) {
  const std::string json = R"({"policies": []})";
  // The test process stands in for the daemon, so its effective user is the one the message names.
  const std::string self = std::to_string(geteuid());
  struct Case {
    const char* what;
    mode_t mode;
    // The value -1 serves as a marker here and is never passed to chown as the owner.
    uid_t owner;         // -1: the test's own user
    std::string reason;  // empty: it loads
  } cases[] = {
      {"0644 of our own", 0644, static_cast<uid_t>(-1), ""},
      {"0600 of our own", 0600, static_cast<uid_t>(-1), ""},
      {"0664: its group may write", 0664, static_cast<uid_t>(-1),
       "refused: writable by its group (mode 0664), and only a file that no one but its owner "
       "can write is read"},
      {"0666: every user may write", 0666, static_cast<uid_t>(-1),
       "refused: writable by every user (mode 0666), and only a file that no one but its owner "
       "can write is read"},
      {"owned by nobody", 0644, 65534,
       "refused: owned by uid 65534, and only a file owned by root or by the daemon's user (uid " +
           self + ") is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write("networks.json", json);
    // The mode is set explicitly because the umask takes bits away from the mode of a newly
    // created file.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      // A skip ends the whole test, not just this row, so rows that need root must stay after
      // those that do not.
      if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
      // A group of -1 leaves the file's group as it is.
      ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    Result<ConfigPtr> cfg = Load(path);
    if (c.reason.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().text();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().text(), "failed to read config file " + path + ": " + c.reason);
    }
    // The next row needs a fresh file: writing over this one would keep the owner and mode it was
    // given here.
    std::filesystem::remove(path);
  }
}

// The limit is inclusive: 16777216 bytes load and 16777217 are refused. The padding consists of
// blanks, which JSON allows after the value, so only the size can make the difference.
TEST_F(LoadTest, AFileBeyondSixteenMebibytesIsRefusedUnread) {
  std::string json = R"({"policies": [{"service_name": "x", "from": "10.0.0.1"}]})";
  std::string atLimit =
      write("at-limit.json", json + std::string(kMaxConfigBytes - json.size(), ' '));
  Result<ConfigPtr> cfg = Load(atLimit);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg.value()->Policies.size(), 1u);

  // 1 GiB of blanks after valid JSON, sparse so that the test writes almost nothing.
  std::string huge = write("huge.json", json);
  // Extends the file to 2^30 bytes, the 1073741824 of the message, without writing the added part.
  ASSERT_EQ(::truncate(huge.c_str(), 1L << 30), 0);
  cfg = Load(huge);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text(), "failed to read config file " + huge +
                                    ": refused: 1073741824 bytes, more than the limit of 16 MiB");
  std::string justOver =
      write("over.json", json + std::string(kMaxConfigBytes + 1 - json.size(), ' '));
  cfg = Load(justOver);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text(), "failed to read config file " + justOver +
                                    ": refused: 16777217 bytes, more than the limit of 16 MiB");
}

// Each content is decoded twice, directly and through Load, and the second error must be the first
// one behind the prefix with the path.
TEST_F(LoadTest, DecodeFailuresWrapTheDecodersMessage) {
  struct Case {
    const char* what;
    std::string content;
    // When empty, the decoder's own wording is left unchecked, but the wrapping is still compared
    // in full.
    std::string inner;  // the decoder's message, as Decode gives it
  } cases[] = {
      {"an empty file", "", ""},
      {"an empty array", "[]", "wrong type for the top-level value: got an array, want an object"},
      {"text after the closing brace", "{} x", ""},
      {"a NUL after the closing brace", "{}\n\0"s, "parse error at line 2, column 1: NUL byte"},
      {"a byte-order mark", "\xEF\xBB\xBF{}",
       "parse error at line 1, column 1: byte-order mark before the value"},
      {"a port as a string", R"({"policies":[{"port":"8080"}]})",
       "wrong type for policies[0].port: got a string, want an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write("networks.json", c.content);
    Result<ConfigPtr> decoded = Decode(c.content);
    ASSERT_FALSE(decoded.ok());
    if (!c.inner.empty()) {
      EXPECT_EQ(decoded.error().text(), c.inner);
    }
    Result<ConfigPtr> cfg = Load(path);
    ASSERT_FALSE(cfg.ok());
    // Built from the error Decode really gave, so this holds for the rows without a fixed message
    // too.
    EXPECT_EQ(cfg.error().text(),
              "failed to parse config file " + path + ": " + decoded.error().text());
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->text(), decoded.error().text());
  }
}

TEST(ParseCIDRTest, GivesTheNetworkOrWrapsTheParseError) {
  NetworkConfig n;
  n.Subnet = "172.20.3.4/16";
  Result<IPNetwork> net = n.ParseCIDR();
  ASSERT_TRUE(net.ok()) << net.error().text();
  EXPECT_EQ(net.value().String(), "172.20.0.0/16");
  EXPECT_TRUE(net.value().Contains(*ParseIPAddress("172.20.9.9")));

  struct Case {
    std::string subnet;
    std::string error;
  } cases[] = {
      {"172.20.0.0", R"(failed to parse subnet 172.20.0.0: invalid CIDR "172.20.0.0": no "/")"},
      {"", R"(failed to parse subnet : invalid CIDR "": no "/")"},
      {"172.20.0.0/33",
       R"(failed to parse subnet 172.20.0.0/33: invalid CIDR "172.20.0.0/33": bad prefix length "33")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet);
    n.Subnet = c.subnet;
    Result<IPNetwork> bad = n.ParseCIDR();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), c.error);
    ASSERT_NE(bad.error().cause(), nullptr);
    // The cause is the parser's error unchanged, without the "failed to parse subnet" prefix.
    EXPECT_EQ(bad.error().cause()->text(), ParseIPNetwork(c.subnet).error().text());
  }
}

TEST(IsIPTest, TrueForIPv4AndMappedIPv6Only) {
  struct Case {
    std::string text;
    bool isIP;
  } cases[] = {
      {"10.0.0.1", true},
      {"0.0.0.0", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:a00:1", true},
      {"::FFFF:A00:1", true},
      {"0:0:0:0:0:ffff:10.0.0.1", true},
      {"10.0.0.01", false},
      {"2001:db8::1", false},
      {"::1", false},
      {"::10.0.0.1", false},
      {"::fffe:10.0.0.1", false},
      {"10.0.0.0/24", false},
      {"fe80::1%eth0", false},
      {"::ffff:10.0.0.1%eth0", false},
      {"web-1", false},
      {"", false},
      {" 10.0.0.1", false},
      {"10.0.0.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIP(c.text), c.isIP);
  }
}

TEST(ToCIDRTest, OnlyAnAddressEndingInZeroBecomesItsSlash24) {
  struct Case {
    std::string ip;
    std::string cidr;
  } cases[] = {
      {"10.1.2.0", "10.1.2.0/24"},
      {"::ffff:10.1.2.0", "10.1.2.0/24"},
      {"::ffff:a01:200", "10.1.2.0/24"},
      {"10.1.0.0", "10.1.0.0/24"},
      {"0.0.0.0", "0.0.0.0/24"},
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"10.1.2.0/16", "10.1.2.0/16"},
      {"::ffff:10.1.2.0/120", "::ffff:10.1.2.0/120"},
      {"10.1.2.0/33", "10.1.2.0/33"},
      {"2001:db8::", "2001:db8::"},
      {"web", "web"},
      {"10.1.2.00", "10.1.2.00"},
      {" 10.1.2.0", " 10.1.2.0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(ToCIDR(c.ip), c.cidr);
  }
}

}  // namespace
}  // namespace corvane::config
