#include "common/netns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace corvane {
namespace {

TEST(SystemNetworkNamespacesTest, OwnProcessSharesAndAGoneOneIsAnError) {
  SystemNetworkNamespaces ns;
  Result<bool> self = ns.SharesOwn(::getpid());
  ASSERT_TRUE(self.ok()) << self.error().text();
  EXPECT_TRUE(self.value());

  Result<bool> none = ns.SharesOwn(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "stat /proc/0/ns/net: no such file or directory");
}

// A process in a network namespace of its own, made here, is not in ours; a child that stays
// in ours is.
TEST(SystemNetworkNamespacesTest, AChildInANamespaceOfItsOwnDoesNotShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  SystemNetworkNamespaces ns;
  Result<bool> shares = ns.SharesOwn(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(ok, '1') << "unshare failed";
  ASSERT_TRUE(shares.ok()) << shares.error().text();
  EXPECT_FALSE(shares.value());
}

}  // namespace
}  // namespace corvane
