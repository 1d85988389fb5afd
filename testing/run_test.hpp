// Runs one coroutine test body to completion on a strand of `io`, with the io_context on two
// threads as in the product. Everything the body started must have ended by the time this
// returns: the context runs until it is out of work, or until a bound that only a hang reaches.
// A body that throws fails the test and stops the context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace tw::testing {

template <class F>
void runTest(boost::asio::io_context& io, F body) {
  namespace asio = boost::asio;
  constexpr auto kBound = std::chrono::seconds(90);
  std::atomic<bool> finished{false};
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << "test body threw: " << x.what();
        } catch (...) {
          ADD_FAILURE() << "test body threw";
        }
        io.stop();
      });
  std::thread second([&] { io.run_for(kBound); });
  io.run_for(kBound);
  second.join();
  EXPECT_TRUE(finished);
}

}  // namespace tw::testing
