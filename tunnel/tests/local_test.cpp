#include "tunnel/local.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/socket_conn.hpp"
#include "tunnel/message.hpp"
#include "tunnel/tests/test_util.hpp"

namespace tw::tunnel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::chrono::milliseconds kDialLimit = Settings{}.localDialTimeout;

std::string addressOf(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Bytes written to the dialled connection reach the accepted socket; then closes it.
asio::awaitable<void> expectCarried(Conn& dialled, tcp::socket& accepted) {
  IoResult w = co_await writeAll(dialled, asio::buffer("hi", 2));
  EXPECT_FALSE(w.ec);
  char buf[2];
  co_await asio::async_read(accepted, asio::buffer(buf), asio::use_awaitable);
  EXPECT_EQ(std::string(buf, 2), "hi");
  dialled.close();
}

TEST(DialLocal, TcpConnectsOnTheGivenExecutor) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto strand = asio::make_strand(io);
  run(io, [&]() -> asio::awaitable<void> {
    LocalDial d = co_await dialLocal(strand, {"tcp", addressOf(acc.local_endpoint())}, kDialLimit);
    EXPECT_FALSE(d.ec) << d.ec.message();
    if (!d.conn) co_return;
    auto* sc = dynamic_cast<SocketConn<tcp::socket>*>(d.conn.get());
    EXPECT_TRUE(sc && sc->get_executor() == asio::any_io_executor(strand));
    tcp::socket peer = co_await acc.async_accept(asio::use_awaitable);
    co_await expectCarried(*d.conn, peer);
  });
}

TEST(DialLocal, RefusedAndInvalidTargetsFail) {
  asio::io_context io;
  std::string closedPort;
  {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = addressOf(acc.local_endpoint());
  }
  run(io, [&]() -> asio::awaitable<void> {
    LocalDial d = co_await dialLocal(io.get_executor(), {"tcp", closedPort}, kDialLimit);
    EXPECT_EQ(d.ec, asio::error::connection_refused);
    EXPECT_EQ(d.conn, nullptr);
    for (Target t : {Target{"tcp", "localhost:80"}, Target{"tcp", "127.0.0.1:0"},
                     Target{"sctp", "127.0.0.1:80"}}) {
      d = co_await dialLocal(io.get_executor(), t, kDialLimit);
      EXPECT_EQ(d.ec, make_error_code(errc::invalid_local_target))
          << t.Protocol << " " << t.Address;
      EXPECT_EQ(d.conn, nullptr);
    }
  });
}

TEST(DialLocal, UdpGivesAConnectedSocket) {
  asio::io_context io;
  udp::socket target(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto ep = target.local_endpoint();
  run(io, [&]() -> asio::awaitable<void> {
    LocalDial d = co_await dialLocal(io.get_executor(),
                                     {"udp", "127.0.0.1:" + std::to_string(ep.port())}, kDialLimit);
    EXPECT_FALSE(d.ec);
    if (!d.conn) co_return;
    IoResult w = co_await d.conn->write_some(asio::buffer("dns?", 4));
    EXPECT_FALSE(w.ec);
    char buf[16];
    udp::endpoint from;
    std::size_t n =
        co_await target.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "dns?");
    co_await target.async_send_to(asio::const_buffer(), from, asio::use_awaitable);
    IoResult r = co_await d.conn->read_some(asio::buffer(buf));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 0u);
    d.conn->close();
  });
}

// A listener whose accept queue is full: it drops new connection attempts, so a connect to it
// stays in progress until the queue has room and the client sends its SYN again.
struct FullListener {
  tcp::acceptor acc;
  std::vector<tcp::socket> fillers;

  explicit FullListener(asio::io_context& io) : acc(io, tcp::v4()) {
    acc.bind({asio::ip::make_address("127.0.0.1"), 0});
    acc.listen(0);
    for (int i = 0; i < 8; ++i) {
      tcp::socket s(io);
      s.open(tcp::v4());
      s.non_blocking(true);
      auto ep = acc.local_endpoint();
      // A plain non-blocking connect: Asio's own would wait for the outcome.
      (void)::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
      fillers.push_back(std::move(s));
    }
  }
  std::string address() const { return addressOf(acc.local_endpoint()); }
  // Takes every queued connection off the queue and makes it long enough for every attempt
  // left waiting, so that each gets in with its next SYN rather than one per round.
  void drain() {
    acc.non_blocking(true);
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = acc.accept(ec);
      if (ec) break;
      fillers.push_back(std::move(s));
    }
    acc.listen(64);
  }
};

// A connect to a full queue hangs: only the dial time-out ends it, and cancelling the caller
// does not.
TEST(DialLocal, TimeOutIsTheOnlyWayOut) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses a connection to a full accept queue instead of dropping it";
#endif
  asio::io_context io;
  FullListener full(io);
  asio::cancellation_signal cancel;
  LocalDial d;
  auto t0 = Clock::now();
  asio::co_spawn(
      io, dialLocal(io.get_executor(), {"tcp", full.address()}, 300ms),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, LocalDial r) {
        if (e) std::rethrow_exception(e);
        d = std::move(r);
      }));
  asio::steady_timer t(io, 50ms);
  t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::all); });
  io.run();
  EXPECT_EQ(d.ec, make_error_code(errc::timed_out)) << d.ec.message();
  EXPECT_EQ(d.conn, nullptr);
  EXPECT_GE(Clock::now() - t0, 300ms);
}

// A connect that is still in progress when the dial first looks completes later, and the
// dial then hands over a working connection.
TEST(DialLocal, ConnectThatCompletesLaterSucceeds) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses a connection to a full accept queue instead of dropping it";
#endif
  asio::io_context io;
  FullListener full(io);
  LocalDial d;
  bool done = false;
  asio::co_spawn(io, dialLocal(io.get_executor(), {"tcp", full.address()}, 10s),
                 [&](std::exception_ptr e, LocalDial r) {
                   if (e) std::rethrow_exception(e);
                   d = std::move(r);
                   done = true;
                 });
  // The client sends its SYN again about a second later and then finds room.
  asio::steady_timer t(io, 100ms);
  t.async_wait([&](auto) {
    EXPECT_FALSE(done);
    full.drain();
  });
  io.run_for(8s);
  ASSERT_TRUE(done);
  ASSERT_FALSE(d.ec) << d.ec.message();
  ASSERT_NE(d.conn, nullptr);
  auto* sock = dynamic_cast<SocketConn<tcp::socket>*>(d.conn.get());
  ASSERT_NE(sock, nullptr);
  const tcp::endpoint ours = sock->stream().local_endpoint();
  run(io, [&]() -> asio::awaitable<void> {
    // Other queued attempts may complete at the same time; the dial's is the one from its port.
    tcp::socket served = co_await full.acc.async_accept(asio::use_awaitable);
    for (int i = 0; i < 16 && served.remote_endpoint() != ours; ++i)
      served = co_await full.acc.async_accept(asio::use_awaitable);
    co_await expectCarried(*d.conn, served);
  });
}

}  // namespace
}  // namespace tw::tunnel
