/*
 * Checks that the soft descriptor limit is raised to the hard one and how many streams a given
 * limit allows; the first test changes the limit of the test process itself.
 */
#include "gateway/fd_limit.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tw::gateway {
namespace {

TEST(DescriptorLimit, SoftLimitRaisedToTheHardOne) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process descriptor limit to raise";
#else
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The hard limit must leave room above the 256 set below, or there would be nothing to raise.
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max < 512) GTEST_SKIP() << "no usable hard limit";
  // Start from the usual low soft limit, as a fresh process would.
  rlimit low = lim;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::uint64_t now = raiseDescriptorLimit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(now, lim.rlim_cur);
  EXPECT_EQ(raiseDescriptorLimit(), now);  // already raised: unchanged
#endif
}

TEST(DescriptorLimit, StreamBudgetLeavesTheReserve) {
  struct Case {
    std::uint64_t limit;
    std::size_t want;
  };
  // The budget is the limit minus 64: 1024 gives 960. From 64 downwards it is 0 instead of
  // wrapping around, and the largest input stops at 1048512.
  const Case cases[] = {
      {1024, 960}, {1048576, 1048512}, {65, 1}, {64, 0}, {10, 0}, {~std::uint64_t{0}, 1048512},
  };
  for (const auto& c : cases) EXPECT_EQ(streamBudgetFor(c.limit), c.want) << c.limit;
  EXPECT_EQ(kDescriptorReserve, 64u);
}

}  // namespace
}  // namespace tw::gateway
