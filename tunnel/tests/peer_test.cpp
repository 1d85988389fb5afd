// The gateway peer over an in-memory multiplexer: the test plays the relay, and its dialler
// stands in for the local targets.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <stdexcept>

#include "mux/session.hpp"
#include "tunnel/message.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/tests/test_util.hpp"

namespace tw::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Named, because GCC 12 miscompiles a string literal turned temporary inside co_await.
const std::string kTcp = "tcp";

// A local connection whose reads throw, as a broken connection type might.
class ThrowingConn final : public Conn {
 public:
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override {
    throw std::runtime_error("local read threw");
    co_return IoResult{};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    co_return IoResult{{}, b.size()};
  }
  void close() override {}
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string remote_address() const override { return "throwing"; }
};

// The relay's side of one tunnel and the gateway's peer, on one thread.
struct Tunnel {
  explicit Tunnel(TaskFailureSink sink, LocalDialer dial) : pipe(io) {
    mux::Config cfg = mux::muxConfig();
    cfg.enable_keep_alive = false;
    gateway = mux::Session::server(pipe.near, cfg, io.get_executor()).value();
    relay = mux::Session::client(pipe.far, cfg, io.get_executor()).value();
    peer = std::make_shared<GatewayPeer>(io.get_executor(), gateway, pipe.near,
                                         Targets{{7, Target("tcp", "127.0.0.1:9")}}, Settings{},
                                         nullptr, std::move(sink), std::move(dial));
    peer->start();
  }

  // Opens a stream for mapping 7 and waits (within a bound no machine reaches) for the peer
  // to stop accepting streams; true if it did.
  asio::awaitable<bool> openAndWaitForTheEnd() {
    mux::StreamResult opened = co_await relay->open();
    if (opened.ec) co_return false;
    if (co_await message(*opened.stream, Open(7, kTcp))) co_return false;
    asio::steady_timer bound(io, 60s);
    co_await (peer->Done.wait() || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
    const bool ended = peer->Done.raised();
    co_await peer->Close();
    co_await relay->close();
    co_return ended;
  }

  asio::io_context io;
  Pipe pipe;
  std::shared_ptr<mux::Session> gateway, relay;
  std::shared_ptr<GatewayPeer> peer;
};

asio::awaitable<LocalDial> dialThrows(asio::any_io_executor, const Target&) {
  throw std::runtime_error("dial threw");
  co_return LocalDial{};
}

asio::awaitable<LocalDial> dialThrowingConn(asio::any_io_executor, const Target&) {
  co_return LocalDial{{}, std::make_shared<ThrowingConn>()};
}

// An exception escaping a serve task, before the acknowledgement or inside a pump, ends the
// whole tunnel and reaches the sink once; the peer still closes in order.
TEST(GatewayPeer, ExceptionEscapingAServeTaskEndsTheTunnelAndReachesTheSink) {
  struct Case {
    const char* name;
    LocalDialer dial;
    std::string what;
  };
  const Case cases[] = {
      {"local dial", dialThrows, "dial threw"},
      {"pump", dialThrowingConn, "local read threw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::exception_ptr> failures;
    Tunnel t([&](std::exception_ptr e) { failures.push_back(e); }, c.dial);
    bool ended = false;
    run(t.io, [&]() -> asio::awaitable<void> { ended = co_await t.openAndWaitForTheEnd(); });
    EXPECT_TRUE(ended);
    ASSERT_EQ(failures.size(), 1u);
    try {
      std::rethrow_exception(failures.front());
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.what);
    }
    EXPECT_FALSE(t.peer->Online());
    EXPECT_EQ(t.peer->ActiveStreams(), 0);
    EXPECT_EQ(t.gateway->shutdown_reason(), make_error_code(mux::error::shutdown));
  }
}

// Without a sink the tunnel ends all the same, and nothing escapes the event loop.
TEST(GatewayPeer, ExceptionEscapingAServeTaskWithoutASinkEndsTheTunnel) {
  Tunnel t(nullptr, dialThrows);
  bool ended = false;
  run(t.io, [&]() -> asio::awaitable<void> { ended = co_await t.openAndWaitForTheEnd(); });
  EXPECT_TRUE(ended);
  EXPECT_FALSE(t.peer->Online());
  EXPECT_EQ(t.peer->ActiveStreams(), 0);
}

}  // namespace
}  // namespace tw::tunnel::testing
