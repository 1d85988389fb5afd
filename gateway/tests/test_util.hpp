// Small helpers for the control client tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "gateway/http_client.hpp"
#include "testing/pki.hpp"

namespace tw::gateway::test {

// Runs `a` on `io` until it and everything it started have finished.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Settings that ignore the proxy variables of whoever runs the tests.
inline HttpSettings settings(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  HttpSettings s;
  s.proxy_env = ProxyEnv{};
  s.exchange_limit = limit;
  return s;
}

inline std::shared_ptr<boost::asio::ssl::context> trusting(const testing::Pki& pki) {
  return make_client_context(pki.client_settings());
}

// A loopback port with nothing listening on it (bound and released at once).
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

using Millis = std::chrono::milliseconds;

inline Millis since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - t);
}

inline boost::asio::awaitable<void> cancelLater(boost::asio::io_context& io, CancelScope& scope,
                                                std::chrono::milliseconds delay) {
  boost::asio::steady_timer t(io, delay);
  co_await t.async_wait(boost::asio::use_awaitable);
  scope.cancel();
}

// Cancels the scope once the delay has passed, as a user stopping the process would.
inline void cancelAfter(boost::asio::io_context& io, CancelScope& scope,
                        std::chrono::milliseconds delay) {
  boost::asio::co_spawn(io, cancelLater(io, scope, delay), boost::asio::detached);
}

}  // namespace tw::gateway::test
