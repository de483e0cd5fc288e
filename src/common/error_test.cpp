/*
 * Checks that a wrapped error keeps both its composed text and its cause, and that Result and
 * Status hold either success or an error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return Errorf("{} is odd", n);
  return n / 2;
}

TEST(ErrorTest, WrappingEmbedsTheCauseWhereTheMessagePutsIt) {
  Error inner = Errorf("exit status {}", 1);
  // `inner` is passed twice: first as the cause to keep, then as the argument that places its
  // text. CapturedOutput lets the program's newlines through unescaped.
  Error outer = Wrapf(inner, "iptables {} failed: {}\noutput: {}", "-w -D FORWARD 3", inner,
                      CapturedOutput{"x\ny\n"});
  EXPECT_EQ(outer.text(), "iptables -w -D FORWARD 3 failed: exit status 1\noutput: x\ny\n");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "exit status 1");
  EXPECT_EQ(inner.cause(), nullptr);
  EXPECT_EQ(fmt::format("ERROR: {}", outer), "ERROR: " + outer.text());
}

TEST(ErrorTest, ResultAndStatusCarryOneOrTheOther) {
  auto even = half(4);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(even.value(), 2);
  EXPECT_TRUE(even.status().ok());
  auto odd = half(3);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(), "3 is odd");
  // status() copies the error out of the Result, so the text survives the change of type.
  Status s = odd.status();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "3 is odd");
  EXPECT_TRUE(Status().ok());
}

}  // namespace
}  // namespace corvane
