#include "base/socket_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace tw {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

struct TcpPair {
  asio::io_context io;
  std::shared_ptr<SocketConn<tcp::socket>> a, b;
  TcpPair() {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket s1(io), s2(io);
    s1.connect(acc.local_endpoint());
    acc.accept(s2);
    a = SocketConn<tcp::socket>::make(std::move(s1));
    b = SocketConn<tcp::socket>::make(std::move(s2));
  }
  template <class F>
  void run(F f) {
    asio::co_spawn(io, f, [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
};

TEST(SocketConn, ReadDeadlineTimesOutAndALaterDeadlineExtendsABlockedRead) {
  TcpPair p;
  p.run([&]() -> asio::awaitable<void> {
    char buf[8];
    // Timed from before the deadline is taken, so that the time spent setting it counts.
    const auto t0 = Clock::now();
    p.a->set_read_deadline(t0 + 20ms);
    IoResult r = co_await p.a->read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, make_error_code(errc::timed_out));
    EXPECT_GE(Clock::now() - t0, 20ms);

    // A deadline already passed fails at once.
    r = co_await p.a->read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, make_error_code(errc::timed_out));

    // Extend the deadline as soon as the read waits; the peer's byte comes only after the
    // first deadline has passed. The extension runs right after the read blocks, so only a
    // stall of a whole second could let the first deadline win.
    const TimePoint first = Clock::now() + 1s;
    p.a->set_read_deadline(first);
    asio::steady_timer t(p.io);
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          p.a->set_read_deadline(Clock::now() + 60s);
          t.expires_at(first + 100ms);
          co_await t.async_wait(asio::use_awaitable);
          co_await p.b->write_some(asio::buffer("x", 1));
        },
        asio::detached);
    r = co_await p.a->read_some(asio::buffer(buf));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 1u);
    p.a->close();
    p.b->close();
  });
}

TEST(SocketConn, CloseWakesABlockedReadAndLaterOpsFail) {
  TcpPair p;
  p.run([&]() -> asio::awaitable<void> {
    asio::steady_timer t(p.io, 5ms);
    t.async_wait([&](auto) {
      p.a->close();
      p.a->close();
    });
    char buf[8];
    IoResult r = co_await p.a->read_some(asio::buffer(buf));
    EXPECT_TRUE(r.ec);
    r = co_await p.a->write_some(asio::buffer("x", 1));
    EXPECT_TRUE(r.ec);
    r = co_await p.b->read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof);
  });
}

TEST(SocketConn, UdpCarriesEmptyDatagrams) {
  asio::io_context io;
  udp::socket s1(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket s2(io, {asio::ip::make_address("127.0.0.1"), 0});
  s1.connect(s2.local_endpoint());
  s2.connect(s1.local_endpoint());
  auto a = SocketConn<udp::socket>::make(std::move(s1));
  auto b = SocketConn<udp::socket>::make(std::move(s2));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        IoResult w = co_await a->write_some(asio::const_buffer());
        EXPECT_FALSE(w.ec);
        co_await a->write_some(asio::buffer("hello", 5));
        char buf[64];
        IoResult r = co_await b->read_some(asio::buffer(buf));
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.n, 0u);
        r = co_await b->read_some(asio::buffer(buf));
        EXPECT_EQ(r.n, 5u);
      },
      asio::detached);
  io.run();
}

}  // namespace
}  // namespace tw
