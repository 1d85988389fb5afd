/*
 * Checks the arithmetic of the descriptor budget, first with fixed numbers and then against the
 * limit the running process really has.
 */
#include "server/descriptors.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tw::server {
namespace {

TEST(DescriptorBudget, PublicClientsNeverTakeTheReserve) {
  DescriptorBudget b(100, 30);
  int taken = 0;
  while (b.take()) ++taken;
  EXPECT_EQ(taken, 70);
  EXPECT_FALSE(b.take());
  b.give();
  {
    // The one descriptor given back goes to this hold, so the next is refused; leaving the scope
    // returns it for the `take()` below.
    auto h = b.hold();
    EXPECT_TRUE(h);
    EXPECT_FALSE(b.hold());
  }
  EXPECT_TRUE(b.take());
  EXPECT_FALSE(b.take(2));
}

TEST(DescriptorBudget, ProcessBudgetFollowsTheRaisedLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::size_t limit = raiseDescriptorLimit();
  EXPECT_GE(limit, static_cast<std::size_t>(before.rlim_cur));
  if (before.rlim_max != RLIM_INFINITY) EXPECT_EQ(limit, before.rlim_max);
  auto b = DescriptorBudget::forProcess();
  EXPECT_EQ(b.limit(), limit);
  EXPECT_GE(b.reserve(), std::min<std::size_t>(64, limit / 2));
  EXPECT_LT(b.available(), b.limit());
}

}  // namespace
}  // namespace tw::server
