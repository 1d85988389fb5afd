// The tunnel end to end over real TLS on loopback: the test relay opens streams through the
// multiplexer, the gateway side (Dial and its peer) serves them to local targets.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/errors.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

namespace tw::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// Runs `body` to completion; everything it started must have ended by then.
template <class F>
void runTest(asio::io_context& io, F body) {
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  }, [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "test body threw: " << x.what();
      }
      io.stop();
    }
  });
  io.run_for(60s);
  EXPECT_TRUE(finished);
}

#define CO_REQUIRE(cond)                                                   \
  do {                                                                     \
    if (!(cond)) throw std::runtime_error("requirement failed: " #cond); \
  } while (0)

// Dials the fixture's relay from a strand of its own, as a supervisor would.
asio::awaitable<std::pair<error_code, std::shared_ptr<GatewayPeer>>> dialOn(
    asio::any_io_executor strand, CancelScope& ctx, RelayFixture& f, Targets targets,
    std::string serverName = "relay.test") {
  co_return co_await asio::co_spawn(
      strand, Dial(ctx, f.relay.address(), serverName, &f.trust, "gw", "tok", targets),
      asio::use_awaitable);
}

TEST(Tunnel, TcpEchoThroughAStream) {
  asio::io_context io;
  RelayFixture f(io.get_executor());
  TcpTarget echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    Targets targets{{7, Target{"tcp", echo.address()}}};
    auto [ec, peer] = co_await dialOn(asio::make_strand(io), ctx, f, targets);
    CO_REQUIRE(!ec);
    EXPECT_TRUE(peer->Online());

    co_await asio::co_spawn(f.relay.executor(), [&]() -> asio::awaitable<void> {
      auto t = co_await f.relay.next_tunnel();
      CO_REQUIRE(t);
      EXPECT_EQ(t->hello.GatewayID, "gw");
      EXPECT_EQ(t->hello.Token, "tok");
      auto s = co_await t->connect(7, "tcp");
      CO_REQUIRE(!s.ec);
      co_await s.stream->write_some(asio::buffer("ping", 4));
      char buf[16];
      std::size_t got = 0;
      while (got < 4) {
        auto r = co_await s.stream->read_some(asio::buffer(buf + got, sizeof buf - got));
        CO_REQUIRE(!r.ec);
        got += r.n;
      }
      EXPECT_EQ(std::string(buf, got), "ping");
      s.stream->close();
    }, asio::use_awaitable);

    co_await peer->Close();
    EXPECT_EQ(peer->BytesIn.load(), 4);
    EXPECT_EQ(peer->BytesOut.load(), 4);
    EXPECT_EQ(peer->ActiveStreams(), 0);
    co_await f.relay.close();
    echo.close();
  });
}

}  // namespace
}  // namespace tw::tunnel::testing
