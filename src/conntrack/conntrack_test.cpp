#include "conntrack/conntrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iptables/fake_runner_test.h"

namespace corvane::conntrack {
namespace {

using iptables::Exited;
using iptables::FakeRunner;
using iptables::NotStarted;
using iptables::Signaled;
using Argv = std::vector<std::string>;

TEST(DeletionArgsTest, EachShapeOfFlow) {
  struct Case {
    const char* name;
    Flow flow;
    Argv argv;
  };
  const Case cases[] = {
      {"one address to another",
       {0, "tcp", "10.1.0.2", "10.2.0.3", "80", "", "", "a-web"},
       {"/usr/sbin/conntrack", "-D", "-p", "tcp", "--orig-src", "10.1.0.2", "--orig-dst",
        "10.2.0.3", "--orig-port-dst", "80"}},
      {"a block source",
       {0, "tcp", "10.1.2.0/24", "10.2.0.3", "443", "", "", "b"},
       {"/usr/sbin/conntrack", "-D", "-p", "tcp", "--orig-src", "10.1.2.0", "--mask-src",
        "255.255.255.0", "--orig-dst", "10.2.0.3", "--orig-port-dst", "443"}},
      {"an odd prefix and a block destination",
       {0, "tcp", "10.1.0.2", "172.16.0.0/12", "22", "", "", "c"},
       {"/usr/sbin/conntrack", "-D", "-p", "tcp", "--orig-src", "10.1.0.2", "--orig-dst",
        "172.16.0.0", "--mask-dst", "255.240.0.0", "--orig-port-dst", "22"}},
      {"a block of one address",
       {0, "tcp", "10.1.0.2/32", "10.2.0.3", "80", "", "", "d"},
       {"/usr/sbin/conntrack", "-D", "-p", "tcp", "--orig-src", "10.1.0.2", "--orig-dst",
        "10.2.0.3", "--orig-port-dst", "80"}},
      {"no destination",
       {0, "tcp", "10.1.0.2", "", "8080", "", "", "e"},
       {"/usr/sbin/conntrack", "-D", "-p", "tcp", "--orig-src", "10.1.0.2", "--orig-port-dst",
        "8080"}},
      {"udp",
       {0, "udp", "10.1.0.2", "10.2.0.3", "53", "", "", "f"},
       {"/usr/sbin/conntrack", "-D", "-p", "udp", "--orig-src", "10.1.0.2", "--orig-dst",
        "10.2.0.3", "--orig-port-dst", "53"}},
      {"dnat in a container",
       {4242, "tcp", "", "", "8080", "10.2.0.7", "8080", "g"},
       {"nsenter", "-t", "4242", "-n", "--", "/usr/sbin/conntrack", "-D", "-p", "tcp",
        "--orig-port-dst", "8080", "--reply-src", "10.2.0.7", "--reply-port-src", "8080",
        "--dst-nat", "10.2.0.7"}},
      {"dnat on a host interface",
       {0, "udp", "", "", "5353", "10.2.0.7", "5353", "h"},
       {"/usr/sbin/conntrack", "-D", "-p", "udp", "--orig-port-dst", "5353", "--reply-src",
        "10.2.0.7", "--reply-port-src", "5353", "--dst-nat", "10.2.0.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeletionArgs(c.flow), c.argv);
  }
}

TEST(DeletionArgsTest, OtherProgramPaths) {
  Programs programs{"/opt/bin/conntrack", "/opt/bin/nsenter"};
  EXPECT_EQ(DeletionArgs({7, "tcp", "", "", "80", "10.2.0.7", "80", "g"}, programs),
            (Argv{"/opt/bin/nsenter", "-t", "7", "-n", "--", "/opt/bin/conntrack", "-D", "-p",
                  "tcp", "--orig-port-dst", "80", "--reply-src", "10.2.0.7", "--reply-port-src",
                  "80", "--dst-nat", "10.2.0.7"}));
}

TEST(ConntrackProgramTest, Outcomes) {
  const Flow flow{0, "tcp", "10.1.0.2", "10.2.0.3", "80", "", "", "a-web"};
  const std::string command =
      "/usr/sbin/conntrack -D -p tcp --orig-src 10.1.0.2 --orig-dst 10.2.0.3 --orig-port-dst 80";
  struct Case {
    const char* name;
    ProcessResult result;
    std::optional<int> count;
    std::string error;
  };
  const Case cases[] = {
      {"two deleted",
       Exited(0,
              "tcp      6 431999 ESTABLISHED src=10.1.0.2 dst=10.2.0.3 sport=40000 dport=80 ...\n"
              "tcp      6 431999 ESTABLISHED src=10.1.0.2 dst=10.2.0.3 sport=40001 dport=80 ...\n"
              "conntrack v1.4.7 (conntrack-tools): 2 flow entries have been deleted.\n"),
       2, ""},
      {"none to delete: status 1 and a count of 0",
       Exited(1, "conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted.\n"), 0, ""},
      {"status 1 without the count",
       Exited(1, "conntrack v1.4.7 (conntrack-tools): Operation failed: invalid parameters\n"),
       std::nullopt,
       command + " failed: exit status 1\noutput: conntrack v1.4.7 (conntrack-tools): Operation "
                 "failed: invalid parameters\n"},
      {"status 1 after deleting some",
       Exited(1, "conntrack v1.4.7 (conntrack-tools): 3 flow entries have been deleted.\n"),
       std::nullopt,
       command +
           " failed: exit status 1\noutput: conntrack v1.4.7 (conntrack-tools): 3 flow entries "
           "have been deleted.\n"},
      {"no count after success", Exited(0, "something else\n"), std::nullopt,
       command + ": no count of deleted entries in its output:\nsomething else\n"},
      {"not started", NotStarted("fork/exec /usr/sbin/conntrack: no such file or directory"),
       std::nullopt,
       command + " failed: fork/exec /usr/sbin/conntrack: no such file or directory\noutput: "},
      {"killed", Signaled("killed"), std::nullopt, command + " failed: signal: killed\noutput: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On({"/usr/sbin/conntrack"}, c.result);
    ConntrackProgram table(runner);
    Result<int> got = table.End(flow);
    ASSERT_EQ(runner.argvs(), std::vector<Argv>{DeletionArgs(flow)});
    EXPECT_EQ(runner.calls.front().capture, Capture::kStdoutAndStderr);
    if (c.count) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), *c.count);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::conntrack
