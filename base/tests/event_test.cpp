#include "base/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tw {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(Event, WakesEveryWaiterAndLaterOnesAtOnce) {
  asio::thread_pool pool(2);
  DoneSignal done(pool.get_executor());
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          co_await done.wait();
          ++woke;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 0);
  done.raise();
  done.raise();  // idempotent
  std::atomic<bool> late{false};
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        co_await done.wait();
        late = true;
      },
      asio::detached);
  pool.join();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(late.load());
}

TEST(Event, LosingSideOfARaceIsCancelled) {
  asio::io_context io;
  CancelScope scope(io.get_executor());
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        auto r = co_await (scope.wait() || t.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(scope.cancelled());
}

// The owner frees a done signal as soon as it sees it raised, while the raising thread may
// still be inside raise(); the sanitizer builds catch any touch of the freed signal.
TEST(Event, MayBeFreedOnceSeenRaisedWhileTheSetterIsStillInside) {
  asio::io_context io;
  for (int i = 0; i < 500; ++i) {
    auto done = std::make_unique<DoneSignal>(io.get_executor());
    std::thread setter([d = done.get()] { d->raise(); });
    // Spin to free the signal the moment it is raised; yield only when the setter is late.
    for (int spins = 0; !done->raised(); ++spins)
      if (spins > 10000) std::this_thread::yield();
    done.reset();
    setter.join();
  }
}

// A waiter woken by the raise frees the signal at once, as a supervisor's owner does.
TEST(Event, WaiterMayFreeTheSignalItWasWokenBy) {
  asio::thread_pool pool(2);
  for (int i = 0; i < 500; ++i) {
    auto* done = new DoneSignal(pool.get_executor());
    std::atomic<bool> freed{false};
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          co_await done->wait();
          delete done;
          freed = true;
        },
        asio::detached);
    asio::post(pool, [done] { done->raise(); });
    while (!freed) std::this_thread::yield();
  }
  pool.join();
}

}  // namespace
}  // namespace tw
