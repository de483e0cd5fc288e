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
  Result<NamespaceId> noId = ns.NamespaceOf(-3);
  ASSERT_FALSE(noId.ok());
  EXPECT_EQ(noId.error().text(), "stat /proc/-3/ns/net: no such file or directory");
}

// A child that waits until it is killed, in a network namespace of its own when `unshareNet`;
// `ok` tells whether its unshare worked.
pid_t startChild(bool unshareNet, char& ok) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    char made = !unshareNet || ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    if (::write(ready[1], &made, 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  if (child > 0 && ::read(ready[0], &ok, 1) != 1) ok = 0;
  ::close(ready[0]);
  return child;
}

void stopChild(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A process in a network namespace of its own, made here, is not in ours; a child that stays
// in ours is.
TEST(SystemNetworkNamespacesTest, AChildInANamespaceOfItsOwnDoesNotShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  char ok = 0, stayedOk = 0;
  pid_t child = startChild(true, ok);
  ASSERT_GT(child, 0);
  pid_t stayed = startChild(false, stayedOk);
  SystemNetworkNamespaces ns;
  Result<bool> shares = ns.SharesOwn(child);
  Result<NamespaceId> childId = ns.NamespaceOf(child);
  Result<NamespaceId> stayedId = ns.NamespaceOf(stayed);
  Result<NamespaceId> ownId = ns.NamespaceOf(::getpid());
  stopChild(child);
  if (stayed > 0) stopChild(stayed);
  ASSERT_EQ(ok, '1') << "unshare failed";
  ASSERT_EQ(stayedOk, '1');
  ASSERT_TRUE(shares.ok()) << shares.error().text();
  EXPECT_FALSE(shares.value());
  ASSERT_TRUE(childId.ok() && stayedId.ok() && ownId.ok());
  EXPECT_NE(childId.value(), ownId.value());
  EXPECT_EQ(stayedId.value(), ownId.value());
}

}  // namespace
}  // namespace corvane
