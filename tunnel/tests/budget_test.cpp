#include "tunnel/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tw::tunnel {
namespace {

TEST(StreamBudget, SharesComeBackWithTheirTokens) {
  auto budget = std::make_shared<StreamBudget>(2);
  auto a = budget->try_acquire();
  auto b = budget->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(budget->try_acquire());
  EXPECT_EQ(budget->in_use(), 2u);
  {
    auto moved = std::move(*a);  // a moved-from token gives nothing back
    a.reset();
    EXPECT_EQ(budget->in_use(), 2u);
  }
  EXPECT_EQ(budget->in_use(), 1u);
  auto c = budget->try_acquire();
  ASSERT_TRUE(c);
  *b = std::move(*c);  // the share that b held is returned, c's lives on in b
  EXPECT_EQ(budget->in_use(), 1u);
  b.reset();
  c.reset();
  EXPECT_EQ(budget->in_use(), 0u);
}

// Tunnels on different threads take and return shares at once; the total never passes the
// limit and nothing leaks.
TEST(StreamBudget, NeverExceededUnderContention) {
  constexpr std::size_t kLimit = 5;
  auto budget = std::make_shared<StreamBudget>(kLimit);
  std::atomic<std::size_t> held{0}, worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto token = budget->try_acquire();
        if (!token) continue;
        const std::size_t now = held.fetch_add(1) + 1;
        std::size_t w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        held.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(worst.load(), kLimit);
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace tw::tunnel
