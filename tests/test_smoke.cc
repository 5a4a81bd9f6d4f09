/*
 * Checks that a default-constructed SqlConn gets the number 2 back from "select 1+1".
 */
#include <gtest/gtest.h>
#include "harness.h"
TEST(Smoke, SandboxAnswers) {
  SqlConn c;
  EXPECT_EQ(c.number("select 1+1"), 2);
}
