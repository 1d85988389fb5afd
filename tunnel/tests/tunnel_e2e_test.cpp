// The tunnel end to end over real TLS on loopback: the test relay opens streams through the
// multiplexer, the gateway side (Dial and its peer) serves them to local targets.
//
// The io_context runs on two threads, as in the product: the gateway side, the relay and
// every target live on strands of their own.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/errors.hpp"
#include "mux/error.hpp"
#include "mux/session.hpp"
#include "testing/run_test.hpp"
#include "tunnel/budget.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

namespace tw::tunnel::testing {
namespace {

using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

// Wine reports a connection reset by the peer as a clean end of stream to an overlapped read.
bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

using DialResult = std::pair<error_code, std::shared_ptr<GatewayPeer>>;
using StreamPtr = std::shared_ptr<mux::Stream>;

// Named, because GCC 12 miscompiles a string literal turned temporary inside co_await.
const std::string kTcp = "tcp", kUdp = "udp";

using ::tw::testing::runTest;

#define CO_REQUIRE(cond)                                                 \
  do {                                                                   \
    if (!(cond)) throw std::runtime_error("requirement failed: " #cond); \
  } while (0)

// Runs `f` on `ex` (the relay's strand, for code that touches its streams) and waits for it.
template <class F>
asio::awaitable<void> on(const asio::any_io_executor& ex, F f) {
  co_await asio::co_spawn(ex, std::move(f), asio::use_awaitable);
}

// Dials from a strand of its own, as a supervisor would.
const std::string kRelayName = "relay.test", kGateway = "gw", kToken = "tok";

asio::awaitable<DialResult> dialAt(asio::any_io_executor strand, CancelScope& ctx,
                                   std::string address, const TlsSettings* config, Targets targets,
                                   std::string serverName = kRelayName, std::string token = kToken,
                                   Settings limits = {}) {
  co_return co_await asio::co_spawn(
      strand, Dial(ctx, address, serverName, config, kGateway, token, targets, limits),
      asio::use_awaitable);
}

asio::awaitable<DialResult> dialOn(asio::any_io_executor strand, CancelScope& ctx, RelayFixture& f,
                                   Targets targets, Settings limits = {}) {
  co_return co_await dialAt(strand, ctx, f.relay.address(), &f.trust, targets, kRelayName, kToken,
                            limits);
}

// A dialled tunnel: the gateway's peer and the relay's view of it.
struct Live {
  std::shared_ptr<GatewayPeer> peer;
  std::shared_ptr<tools::RelayTunnel> tunnel;
};

asio::awaitable<Live> bringUp(asio::io_context& io, CancelScope& ctx, RelayFixture& f,
                              Targets targets, Settings limits = {}) {
  auto [ec, peer] = co_await dialOn(asio::make_strand(io), ctx, f, targets, limits);
  CO_REQUIRE(!ec && peer);
  auto t = co_await asio::co_spawn(f.relay.executor(), f.relay.next_tunnel(), asio::use_awaitable);
  CO_REQUIRE(t);
  co_return Live{peer, t};
}

// Relay side: writes `payload` and reads as many bytes back.
asio::awaitable<bool> echoes(Conn& s, std::string payload) {
  IoResult w = co_await writeAll(s, asio::buffer(payload));
  if (w.ec) co_return false;
  std::string back(payload.size(), '\0');
  s.set_read_deadline(Clock::now() + 5s);
  error_code ec = co_await readFull(s, asio::buffer(back));
  s.set_read_deadline(kNoDeadline);
  co_return !ec && back == payload;
}

// Relay side: the next read on a stream that should end. A refused stream ends with EOF
// where the ack would be; a hang shows up as a time-out.
asio::awaitable<IoResult> readEnd(Conn& s, std::chrono::milliseconds limit = 5s) {
  char buf[64];
  s.set_read_deadline(Clock::now() + limit);
  co_return co_await s.read_some(asio::buffer(buf));
}

bool endedWithEof(const IoResult& r) {
  return r.n == 0 && r.ec == asio::error::eof;
}

bool endedWithReset(const IoResult& r) {
  return r.n == 0 && r.ec == mux::error::stream_reset;
}

// Reads from a plain socket until it ends or `limit` passes: what arrived, and how it ended.
asio::awaitable<std::pair<error_code, std::size_t>> drain(tcp::socket& sock,
                                                          std::chrono::milliseconds limit = 5s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::size_t total = 0;
  char buf[256];
  for (;;) {
    auto r = co_await (sock.async_read_some(asio::buffer(buf), kUse) || timer.async_wait(kUse));
    if (r.index() == 1) co_return std::pair{error_code(asio::error::timed_out), total};
    auto [ec, n] = std::get<0>(r);
    total += n;
    if (ec) co_return std::pair{ec, total};
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUse);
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

    co_await asio::co_spawn(
        f.relay.executor(),
        [&]() -> asio::awaitable<void> {
          auto t = co_await f.relay.next_tunnel();
          CO_REQUIRE(t);
          EXPECT_EQ(t->hello.GatewayID, "gw");
          EXPECT_EQ(t->hello.Token, "tok");
          auto s = co_await t->connect(7, kTcp);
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
        },
        asio::use_awaitable);

    co_await peer->Close();
    EXPECT_EQ(peer->BytesIn.load(), 4);
    EXPECT_EQ(peer->BytesOut.load(), 4);
    EXPECT_EQ(peer->ActiveStreams(), 0);
    co_await f.relay.close();
    echo.close();
  });
}

// The relay may send payload right behind its open, before the ack: it must reach the target
// and come back after the ack, for bytes and for datagrams.
TEST(Tunnel, PayloadRightBehindTheOpenArrives) {
  asio::io_context io;
  RelayFixture f(io.get_executor());
  TcpTarget echo(io.get_executor());
  UdpEcho udp(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{7, Target{"tcp", echo.address()}}, {8, Target{"udp", udp.address()}}};

    Live l = co_await bringUp(io, ctx, f, routes);
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      const std::string early = "early bytes";
      auto s = co_await l.tunnel->open_stream(7, kTcp);
      CO_REQUIRE(!s.ec);
      CO_REQUIRE(!(co_await writeAll(*s.stream, asio::buffer(early))).ec);
      Ack ack;
      CO_REQUIRE(!co_await readMessage(*s.stream, ack));
      EXPECT_TRUE(ack.OK);
      std::string back(early.size(), '\0');
      EXPECT_FALSE(co_await readFull(*s.stream, asio::buffer(back)));
      EXPECT_EQ(back, early);
      s.stream->close();

      const std::string datagram = "early datagram";
      auto u = co_await l.tunnel->open_stream(8, kUdp);
      CO_REQUIRE(!u.ec);
      DatagramConn d(u.stream);
      CO_REQUIRE(!(co_await d.write_some(asio::buffer(datagram))).ec);
      Ack uack;
      CO_REQUIRE(!co_await readMessage(*u.stream, uack));
      EXPECT_TRUE(uack.OK);
      char buf[64];
      IoResult r = co_await d.read_some(asio::buffer(buf));
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(std::string(buf, r.n), datagram);
      u.stream->close();
    });
    co_await l.peer->Close();
    co_await f.relay.close();
    echo.close();
    udp.close();
  });
}

// Datagrams keep their boundaries through a stream both ways, the empty one included.
TEST(Tunnel, UdpDatagramsBothWays) {
  asio::io_context io;
  RelayFixture f(io.get_executor());
  UdpEcho udp(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{9, Target{"udp", udp.address()}}};

    Live l = co_await bringUp(io, ctx, f, routes);
    std::int64_t sum = 0;
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      auto u = co_await l.tunnel->connect(9, kUdp);
      CO_REQUIRE(!u.ec);
      DatagramConn d(u.stream);
      std::vector<char> buf(kPumpBuffer);
      for (std::size_t size :
           {std::size_t{0}, std::size_t{1}, std::size_t{0}, std::size_t{1400}, kMaxDatagram}) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
        CO_REQUIRE(!(co_await d.write_some(asio::buffer(out))).ec);
        d.set_read_deadline(Clock::now() + 5s);
        IoResult r = co_await d.read_some(asio::buffer(buf));
        CO_REQUIRE(!r.ec);
        EXPECT_EQ(std::string(buf.data(), r.n), out) << size << " bytes";
        sum += static_cast<std::int64_t>(size);
      }
      u.stream->close();
    });
    EXPECT_EQ(udp.empty.load(), 2);
    co_await l.peer->Close();
    EXPECT_EQ(l.peer->BytesIn.load(), sum);
    EXPECT_EQ(l.peer->BytesOut.load(), sum);
    co_await f.relay.close();
    udp.close();
  });
}

// Every refusal is the stream closed with no ack: the relay reads EOF where the ack would be.
TEST(Tunnel, RefusedStreamsEndWithoutAck) {
  Settings limits;
  limits.openTimeout = 300ms;
  struct Case {
    const char* name;
    std::int64_t mapping;  // with protocol: an open record for it
    const char* protocol;  // null: `raw` (if any) is written instead of an open record
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"unknown mapping id", 99, "tcp", {}},
      {"protocol in capitals", 7, "TCP", {}},
      {"protocol of another route", 8, "tcp", {}},
      {"refused local port", 9, "tcp", {}},
      {"no open within the deadline", 0, nullptr, {}},
      {"half an open within the deadline", 0, nullptr, std::string("\0", 1)},
      {"open of length 0", 0, nullptr, std::string("\0\0", 2)},
      {"open that is not JSON", 0, nullptr, std::string("\0\3abc", 5)},
  };

  asio::io_context io;
  RelayFixture f(io.get_executor());
  TcpTarget echo(io.get_executor());
  UdpEcho udp(io.get_executor());
  const std::string refused = closedPort(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{7, Target{"tcp", echo.address()}},
                            {8, Target{"udp", udp.address()}},
                            {9, Target{"tcp", refused}}};

    Live l = co_await bringUp(io, ctx, f, routes, limits);
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      for (const Case& c : cases) {
        mux::StreamResult s;
        if (c.protocol) {
          s = co_await l.tunnel->open_stream(c.mapping, c.protocol);
          CO_REQUIRE(!s.ec);
        } else {
          s = co_await l.tunnel->session->open();
          CO_REQUIRE(!s.ec);
          if (!c.raw.empty()) CO_REQUIRE(!(co_await writeAll(*s.stream, asio::buffer(c.raw))).ec);
        }
        IoResult end = co_await readEnd(*s.stream);
        EXPECT_TRUE(endedWithEof(end)) << c.name << ": " << end.n << " bytes, " << end.ec.message();
        s.stream->close();
      }
      // The tunnel still serves.
      auto ok = co_await l.tunnel->connect(7, kTcp);
      CO_REQUIRE(!ok.ec);
      const std::string hi = "still serving";
      EXPECT_TRUE(co_await echoes(*ok.stream, hi));
      ok.stream->close();
    });
    EXPECT_EQ(echo.accepted.load(), 1);  // only the last stream reached the target
    EXPECT_EQ(udp.datagrams.load(), 0);
    EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 0; }));
    co_await l.peer->Close();
    EXPECT_EQ(l.peer->BytesIn.load(), 13);
    co_await f.relay.close();
    echo.close();
    udp.close();
  });
}

// A route that changes, or a peer that closes, while a stream's local dial hangs: the stream
// ends without an ack, and the connection that the dial brings afterwards is closed unused
// (the relay's early payload never reaches it). Close waits for that dial.
TEST(Tunnel, LocalDialOvertakenByRouteChangeOrClose) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows refuses a connection to a full accept queue instead of leaving it hanging";
#endif
  Settings limits;
  // The dial's SYN is retransmitted about 1, 3 and 7 s after it began; the first one after
  // release() connects, well within this limit.
  limits.localDialTimeout = 10s;
  enum class During { routeChange, peerClose };
  for (During during : {During::routeChange, During::peerClose}) {
    SCOPED_TRACE(during == During::routeChange ? "route change" : "peer close");
    asio::io_context io;
    RelayFixture f(io.get_executor());
    TcpTarget echo(io.get_executor());
    SlowListener slow(io);
    ASSERT_TRUE(slow.full());
    runTest(io, [&]() -> asio::awaitable<void> {
      CancelScope ctx(io.get_executor());
      const Targets routes = {{7, Target{"tcp", slow.address()}}};

      Live l = co_await bringUp(io, ctx, f, routes, limits);
      StreamPtr s;
      co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
        auto r = co_await l.tunnel->open_stream(7, kTcp);
        CO_REQUIRE(!r.ec);
        s = r.stream;
        const std::string early = "must never reach the target";
        CO_REQUIRE(!(co_await writeAll(*s, asio::buffer(early))).ec);
      });
      // Long enough for the gateway to read the open and start dialling, also on a slow,
      // busy machine; nothing can happen meanwhile, as the dial hangs until release().
      co_await pause(1s);
      EXPECT_EQ(l.peer->ActiveStreams(), 1);

      if (during == During::routeChange) {
        EXPECT_FALSE(l.peer->UpdateTargets({{7, Target{"tcp", echo.address()}}}));
        co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
          IoResult end = co_await readEnd(*s);
          EXPECT_TRUE(endedWithReset(end)) << end.n << " bytes, " << end.ec.message();
        });
        slow.release();
        std::optional<tcp::socket> dialled;
        EXPECT_TRUE(co_await eventually([&] { return (dialled = slow.tryAccept()).has_value(); }));
        CO_REQUIRE(dialled);
        auto [ec, n] = co_await drain(*dialled);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 0; }));
        EXPECT_EQ(echo.accepted.load(), 0);
        co_await l.peer->Close();
      } else {
        auto closer = [&]() -> asio::awaitable<void> { co_await l.peer->Close(); };
        auto releaser = [&]() -> asio::awaitable<void> {
          // Room for the dial only once Close has begun.
          EXPECT_TRUE(co_await eventually([&] { return !l.peer->Online(); }));
          slow.release();
        };
        co_await (closer() && releaser());
        // Close returned only after the dial had connected and dropped its connection.
        std::optional<tcp::socket> dialled = slow.tryAccept();
        CO_REQUIRE(dialled);
        auto [ec, n] = co_await drain(*dialled);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(l.peer->ActiveStreams(), 0);
        co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
          IoResult end = co_await readEnd(*s);
          EXPECT_EQ(end.n, 0u);
          EXPECT_NE(end.ec, errc::timed_out);
        });
        co_await l.peer->Close();  // a second Close returns at once
      }
      EXPECT_EQ(l.peer->BytesIn.load(), 0);
      co_await f.relay.close();
      echo.close();
    });
  }
}

// A new table resets exactly the streams whose route changed or vanished, with their local
// connections; streams of other routes, and streams still waiting for their open, run on. A
// table that fails the policy changes nothing.
TEST(Tunnel, UpdateTargetsRevokesOnlyChangedRoutes) {
  asio::io_context io;
  RelayFixture f(io.get_executor());
  TcpTarget a(io.get_executor()), b(io.get_executor()), c(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{7, Target{"tcp", a.address()}}, {8, Target{"tcp", b.address()}}};

    Live l = co_await bringUp(io, ctx, f, routes);
    StreamPtr on7a, on7b, on8, waiting;
    const std::string hi = "hello";
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      auto r1 = co_await l.tunnel->connect(7, kTcp);
      auto r2 = co_await l.tunnel->connect(7, kTcp);
      auto r3 = co_await l.tunnel->connect(8, kTcp);
      auto r4 = co_await l.tunnel->session->open();
      CO_REQUIRE(!r1.ec && !r2.ec && !r3.ec && !r4.ec);
      on7a = r1.stream, on7b = r2.stream, on8 = r3.stream, waiting = r4.stream;
      for (auto* s : {&on7a, &on7b, &on8}) EXPECT_TRUE(co_await echoes(**s, hi));
    });
    EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 4; }));

    // Route 7 moves to c: both of its streams are cut off, and so are their connections to a.
    EXPECT_FALSE(
        l.peer->UpdateTargets({{7, Target{"tcp", c.address()}}, {8, Target{"tcp", b.address()}}}));
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      for (auto* s : {&on7a, &on7b}) {
        IoResult end = co_await readEnd(**s);
        EXPECT_TRUE(endedWithReset(end)) << end.n << " bytes, " << end.ec.message();
      }
      EXPECT_TRUE(co_await echoes(*on8, hi));
      // The stream that was waiting was not revoked; its open now meets the new route 7.
      const Open open7(7, kTcp);
      CO_REQUIRE(!co_await message(*waiting, open7));
      Ack ack;
      CO_REQUIRE(!co_await readMessage(*waiting, ack));
      EXPECT_TRUE(ack.OK);
      EXPECT_TRUE(co_await echoes(*waiting, hi));
    });
    EXPECT_TRUE(co_await eventually([&] { return a.ended.load() == 2; }));
    EXPECT_EQ(c.accepted.load(), 1);

    // Route 8 removed: its stream is cut off.
    EXPECT_FALSE(l.peer->UpdateTargets({{7, Target{"tcp", c.address()}}}));
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      IoResult end = co_await readEnd(*on8);
      EXPECT_TRUE(endedWithReset(end)) << end.n << " bytes, " << end.ec.message();
      EXPECT_TRUE(co_await echoes(*waiting, hi));
    });
    EXPECT_TRUE(co_await eventually([&] { return b.ended.load() == 1; }));

    // Route 9 added: nothing closes.
    EXPECT_FALSE(
        l.peer->UpdateTargets({{7, Target{"tcp", c.address()}}, {9, Target{"tcp", b.address()}}}));
    // Id 0 fails the policy; route 7 keeps c (else `waiting` would be revoked) and 9 stays.
    EXPECT_EQ(
        l.peer->UpdateTargets({{0, Target{"tcp", a.address()}}, {7, Target{"tcp", a.address()}}}),
        ErrUnauthorized);
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await echoes(*waiting, hi));
      auto r = co_await l.tunnel->connect(9, kTcp);
      CO_REQUIRE(!r.ec);
      EXPECT_TRUE(co_await echoes(*r.stream, hi));
      r.stream->close();
    });
    EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 1; }));
    EXPECT_EQ(a.accepted.load(), 2);

    co_await l.peer->Close();
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      IoResult end = co_await readEnd(*waiting);
      EXPECT_EQ(end.n, 0u);
      EXPECT_NE(end.ec, errc::timed_out);
    });
    co_await f.relay.close();
    for (auto* t : {&a, &b, &c}) t->close();
  });
}

// With the live-stream limit reached (streams waiting for their open count), a new stream is
// closed at once and never served; once one ends, the next is served.
TEST(Tunnel, LiveStreamLimit) {
  Settings limits;
  limits.openTimeout = 60s;  // the waiting streams must outlast the test
  const std::size_t limit = limits.maxLiveStreams;
  ASSERT_EQ(limit, 1024u);
  asio::io_context io;
  RelayFixture f(io.get_executor());
  TcpTarget echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{7, Target{"tcp", echo.address()}}};

    Live l = co_await bringUp(io, ctx, f, routes, limits);
    std::vector<StreamPtr> waiting;
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < limit; ++i) {
        auto r = co_await l.tunnel->session->open();
        CO_REQUIRE(!r.ec);
        waiting.push_back(r.stream);
      }
    });
    EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 1024; }));

    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      auto over = co_await l.tunnel->open_stream(7, kTcp);
      if (!over.ec) {
        IoResult end = co_await readEnd(*over.stream);
        EXPECT_TRUE(endedWithEof(end)) << end.n << " bytes, " << end.ec.message();
        over.stream->close();
      }
    });
    EXPECT_EQ(echo.accepted.load(), 0);
    EXPECT_EQ(l.peer->ActiveStreams(), 1024);

    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      waiting.front()->close();
      co_return;
    });
    EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 1023; }));
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      auto next = co_await l.tunnel->connect(7, kTcp);
      CO_REQUIRE(!next.ec);
      const std::string hi = "served";
      EXPECT_TRUE(co_await echoes(*next.stream, hi));
      next.stream->close();
    });
    EXPECT_EQ(echo.accepted.load(), 1);

    co_await l.peer->Close();
    EXPECT_EQ(l.peer->ActiveStreams(), 0);
    co_await f.relay.close();
    echo.close();
  });
}

// The relay closing the TLS connection raises Done and takes the peer offline; Close then
// finishes and a second Close returns at once.
TEST(Tunnel, RelayClosingTheConnectionRaisesDone) {
  asio::io_context io;
  RelayFixture f(io.get_executor());
  TcpTarget echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{7, Target{"tcp", echo.address()}}};

    Live l = co_await bringUp(io, ctx, f, routes);
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      auto s = co_await l.tunnel->connect(7, kTcp);
      CO_REQUIRE(!s.ec);
      const std::string hi = "hi";
      EXPECT_TRUE(co_await echoes(*s.stream, hi));
    });
    EXPECT_EQ(l.peer->ActiveStreams(), 1);
    EXPECT_TRUE(l.peer->Online());
    EXPECT_FALSE(l.peer->Done.raised());

    co_await f.relay.close();
    EXPECT_TRUE(co_await waitFor(l.peer->Done, 5s));
    EXPECT_FALSE(l.peer->Online());
    co_await l.peer->Close();
    co_await l.peer->Close();
    EXPECT_EQ(l.peer->ActiveStreams(), 0);
    EXPECT_TRUE(co_await eventually([&] { return echo.ended.load() == 1; }));
    echo.close();
  });
}

// After Close the counters hold exactly the payload written each way: bytes for tcp,
// datagram payloads (not their length prefixes) for udp.
TEST(Tunnel, CountersExactAfterClose) {
  asio::io_context io;
  RelayFixture f(io.get_executor());
  TcpTarget echo(io.get_executor());
  TcpTarget sink(io.get_executor(), TcpTarget::Mode::sink);
  UdpEcho udp(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{7, Target{"tcp", echo.address()}},
                            {8, Target{"tcp", sink.address()}},
                            {9, Target{"udp", udp.address()}}};

    Live l = co_await bringUp(io, ctx, f, routes);
    const std::size_t echoed = 200000, sunk = 12345;
    const std::vector<std::size_t> datagrams = {0, 1, 1000, kMaxDatagram};
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      auto s7 = co_await l.tunnel->connect(7, kTcp);
      CO_REQUIRE(!s7.ec);
      std::string big(echoed, 'x');
      EXPECT_TRUE(co_await echoes(*s7.stream, big));
      s7.stream->close();
      IoResult end7 = co_await readEnd(*s7.stream);
      EXPECT_TRUE(endedWithEof(end7));

      auto s8 = co_await l.tunnel->connect(8, kTcp);
      CO_REQUIRE(!s8.ec);
      std::string some(sunk, 'y');
      CO_REQUIRE(!(co_await writeAll(*s8.stream, asio::buffer(some))).ec);
      s8.stream->close();
      IoResult end8 = co_await readEnd(*s8.stream);
      EXPECT_TRUE(endedWithEof(end8));

      auto s9 = co_await l.tunnel->connect(9, kUdp);
      CO_REQUIRE(!s9.ec);
      DatagramConn d(s9.stream);
      std::vector<char> buf(kPumpBuffer);
      for (std::size_t size : datagrams) {
        std::string out(size, 'z');
        CO_REQUIRE(!(co_await d.write_some(asio::buffer(out))).ec);
        d.set_read_deadline(Clock::now() + 5s);
        IoResult r = co_await d.read_some(asio::buffer(buf));
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.n, size);
      }
      s9.stream->close();
      IoResult end9 = co_await readEnd(*s9.stream);
      EXPECT_TRUE(endedWithEof(end9));
    });
    EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 0; }));
    co_await l.peer->Close();
    std::int64_t udpBytes = 0;
    for (auto size : datagrams) udpBytes += static_cast<std::int64_t>(size);
    EXPECT_EQ(sink.received.load(), static_cast<std::int64_t>(sunk));
    EXPECT_EQ(l.peer->BytesIn.load(), static_cast<std::int64_t>(echoed + sunk) + udpBytes);
    EXPECT_EQ(l.peer->BytesOut.load(), static_cast<std::int64_t>(echoed) + udpBytes);
    co_await f.relay.close();
    echo.close();
    sink.close();
    udp.close();
  });
}

// Relay side: reads a stream until it ends, at most `limit`; the bytes and how it ended.
asio::awaitable<std::pair<error_code, std::size_t>> readStreamToEnd(
    Conn& s, std::chrono::milliseconds limit = 10s) {
  s.set_read_deadline(Clock::now() + limit);
  std::vector<char> buf(65536);
  std::size_t total = 0;
  for (;;) {
    IoResult r = co_await s.read_some(asio::buffer(buf));
    total += r.n;
    if (r.ec) co_return std::pair{r.ec, total};
  }
}

std::string describe(const error_code& ec, std::size_t n) {
  const char* how = ec == asio::error::eof                ? "eof"
                    : ec == asio::error::connection_reset ? "reset"
                                                          : "other";
  return std::string(how) + " " + std::to_string(n);
}

// Every end travels as what it was: a clean end of stream as a half-close that leaves the
// other direction running, an abort as an abort, in both directions. (The relay that sends
// its FIN first is below.)
TEST(Tunnel, EndsTravelAsHalfCloseOrReset) {
  using Bytes = std::size_t;
  struct Case {
    const char* name;
    // The target's script; its verdict is compared with wantTarget.
    std::function<asio::awaitable<std::string>(tcp::socket&)> target;
    // The relay's script on the acknowledged stream.
    std::function<asio::awaitable<void>(mux::Stream&)> relay;
    std::string wantTarget;
  };
  constexpr Bytes kRequest = 100000, kAnswer = 600000;  // the answer is over the stream window
  const std::string request(kRequest, 'q');
  const Case cases[] = {
      {"target answers and half-closes, then reads on",
       [&](tcp::socket& sock) -> asio::awaitable<std::string> {
         std::vector<char> got(kRequest);
         co_await asio::async_read(sock, asio::buffer(got), kUse);
         std::vector<char> answer(kAnswer, 'a');
         co_await asio::async_write(sock, asio::buffer(answer), kUse);
         sock.shutdown(tcp::socket::shutdown_send);
         auto [ec, n] = co_await readToEnd(sock);
         co_return describe(ec, n);
       },
       [&](mux::Stream& s) -> asio::awaitable<void> {
         CO_REQUIRE(!(co_await writeAll(s, asio::buffer(request))).ec);
         auto [ec, n] = co_await readStreamToEnd(s);
         EXPECT_EQ(ec, asio::error::eof);
         EXPECT_EQ(n, kAnswer);
         s.close();
       },
       describe(asio::error::eof, 0)},
      {"target sends all and half-closes before the request arrives",
       [&](tcp::socket& sock) -> asio::awaitable<std::string> {
         std::vector<char> answer(kAnswer, 'a');
         co_await asio::async_write(sock, asio::buffer(answer), kUse);
         sock.shutdown(tcp::socket::shutdown_send);
         auto [ec, n] = co_await readToEnd(sock);
         co_return describe(ec, n);
       },
       [&](mux::Stream& s) -> asio::awaitable<void> {
         // Only once the gateway's FIN is here does the request go out.
         auto [ec, n] = co_await readStreamToEnd(s);
         EXPECT_EQ(ec, asio::error::eof);
         EXPECT_EQ(n, kAnswer);
         CO_REQUIRE(!(co_await writeAll(s, asio::buffer(request))).ec);
         s.close();
       },
       describe(asio::error::eof, kRequest)},
      {"target resets in the middle of its answer",
       [&](tcp::socket& sock) -> asio::awaitable<std::string> {
         std::vector<char> got(kRequest);
         co_await asio::async_read(sock, asio::buffer(got), kUse);
         std::vector<char> part(kAnswer / 2, 'a');
         co_await asio::async_write(sock, asio::buffer(part), kUse);
         resetSocket(sock);
         co_return "reset sent";
       },
       [&](mux::Stream& s) -> asio::awaitable<void> {
         CO_REQUIRE(!(co_await writeAll(s, asio::buffer(request))).ec);
         auto [ec, n] = co_await readStreamToEnd(s);
         EXPECT_EQ(ec, mux::error::stream_reset) << ec.message();
         EXPECT_LE(n, kAnswer / 2);
       },
       "reset sent"},
      {"relay resets in the middle of its request",
       [&](tcp::socket& sock) -> asio::awaitable<std::string> {
         auto [ec, n] = co_await readToEnd(sock);
         co_return describe(ec, n < kRequest ? 0 : n);
       },
       [&](mux::Stream& s) -> asio::awaitable<void> {
         const std::string part(kRequest / 2, 'q');
         CO_REQUIRE(!(co_await writeAll(s, asio::buffer(part))).ec);
         s.reset();
         co_return;
       },
       describe(asio::error::connection_reset, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (underWine() && std::string_view(c.name) == "target resets in the middle of its answer") {
      std::cout << "skipped under Wine: " << c.name << "\n";
      continue;
    }
    asio::io_context io;
    RelayFixture f(io.get_executor());
    ScriptTarget target(io.get_executor(), c.target);
    runTest(io, [&]() -> asio::awaitable<void> {
      CancelScope ctx(io.get_executor());
      const Targets routes = {{7, Target{"tcp", target.address()}}};
      Live l = co_await bringUp(io, ctx, f, routes);
      co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
        auto s = co_await l.tunnel->connect(7, kTcp);
        CO_REQUIRE(!s.ec);
        co_await c.relay(*s.stream);
      });
      EXPECT_TRUE(co_await eventually([&] { return target.done.load() == 1; }, 10s));
      EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 0; }, 10s));
      co_await l.peer->Close();
      co_await f.relay.close();
      target.close();
    });
    ASSERT_EQ(target.verdicts.size(), 1u);
    if (underWine() && c.wantTarget == describe(asio::error::connection_reset, 0)) {
      // Wine at times reports a peer's reset as a plain end; the cut request still shows.
      EXPECT_TRUE(target.verdicts[0] == c.wantTarget ||
                  target.verdicts[0] == describe(asio::error::eof, 0))
          << target.verdicts[0];
      continue;
    }
    EXPECT_EQ(target.verdicts[0], c.wantTarget);
  }
}

// A stream is idle only when neither direction has moved for the read limit: a one-way
// transfer in either direction outlives the limit many times over, while a stream silent both
// ways is cut off (a reset, not a clean end).
TEST(Tunnel, IdleOnlyWhenBothDirectionsAreSilent) {
  Settings limits;
  limits.pumpReadIdle = 2s;
  // A drip every 50 ms for 4 s: gaps 40 times shorter than the limit, 2 limits in all.
  static constexpr int kDrips = 80;
  static constexpr auto kGap = 50ms;
  static constexpr std::size_t kDrip = 1000;
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>(tcp::socket&)> target;
    std::function<asio::awaitable<void>(mux::Stream&)> relay;
    std::string wantTarget;
  };
  TimePoint opened{};  // before the stream was opened: no idle limit can run out earlier
  auto drip = [](auto& out) -> asio::awaitable<bool> {
    asio::steady_timer gap(co_await asio::this_coro::executor);
    const std::string chunk(kDrip, 'd');
    for (int i = 0; i < kDrips; ++i) {
      gap.expires_after(kGap);
      co_await gap.async_wait(kUse);
      auto [ec, n] = co_await asio::async_write(out, asio::buffer(chunk), kUse);
      if (ec) co_return false;
    }
    co_return true;
  };
  const Case cases[] = {
      {"download while the client is silent",
       [&](tcp::socket& sock) -> asio::awaitable<std::string> {
         co_return (co_await drip(sock)) ? "dripped" : "cut off";
       },
       [&](mux::Stream& s) -> asio::awaitable<void> {
         auto [ec, n] = co_await readStreamToEnd(s, 30s);
         EXPECT_EQ(ec, asio::error::eof);
         EXPECT_EQ(n, kDrips * kDrip);
         s.close();
       },
       "dripped"},
      {"upload while the target is silent",
       [&](tcp::socket& sock) -> asio::awaitable<std::string> {
         auto [ec, n] = co_await readToEnd(sock);
         co_return describe(ec, n);
       },
       [&](mux::Stream& s) -> asio::awaitable<void> {
         asio::steady_timer gap(co_await asio::this_coro::executor);
         const std::string chunk(kDrip, 'u');
         for (int i = 0; i < kDrips; ++i) {
           gap.expires_after(kGap);
           co_await gap.async_wait(kUse);
           CO_REQUIRE(!(co_await writeAll(s, asio::buffer(chunk))).ec);
         }
         s.close();
         auto [ec, n] = co_await readStreamToEnd(s, 30s);
         EXPECT_EQ(ec, asio::error::eof);
         EXPECT_EQ(n, 0u);
       },
       describe(asio::error::eof, kDrips * kDrip)},
      {"silent both ways",
       [&](tcp::socket& sock) -> asio::awaitable<std::string> {
         auto [ec, n] = co_await readToEnd(sock);
         co_return describe(ec, n);
       },
       [&](mux::Stream& s) -> asio::awaitable<void> {
         auto [ec, n] = co_await readStreamToEnd(s, 30s);
         EXPECT_EQ(ec, mux::error::stream_reset) << ec.message();
         EXPECT_EQ(n, 0u);
         EXPECT_GE(Clock::now() - opened, 2s);
       },
       describe(asio::error::connection_reset, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RelayFixture f(io.get_executor());
    ScriptTarget target(io.get_executor(), c.target);
    runTest(io, [&]() -> asio::awaitable<void> {
      CancelScope ctx(io.get_executor());
      const Targets routes = {{7, Target{"tcp", target.address()}}};
      Live l = co_await bringUp(io, ctx, f, routes, limits);
      co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
        opened = Clock::now();
        auto s = co_await l.tunnel->connect(7, kTcp);
        CO_REQUIRE(!s.ec);
        co_await c.relay(*s.stream);
      });
      EXPECT_TRUE(co_await eventually([&] { return target.done.load() == 1; }, 10s));
      EXPECT_TRUE(co_await eventually([&] { return l.peer->ActiveStreams() == 0; }, 10s));
      co_await l.peer->Close();
      co_await f.relay.close();
      target.close();
    });
    ASSERT_EQ(target.verdicts.size(), 1u);
    if (underWine() && c.wantTarget == describe(asio::error::connection_reset, 0)) {
      // Wine at times reports a peer's reset as a plain end; the cut request still shows.
      EXPECT_TRUE(target.verdicts[0] == c.wantTarget ||
                  target.verdicts[0] == describe(asio::error::eof, 0))
          << target.verdicts[0];
      continue;
    }
    EXPECT_EQ(target.verdicts[0], c.wantTarget);
  }
}

// One budget shared by two tunnels bounds their live streams together; a stream over it is
// refused like one over the per-tunnel limit, and its share comes back when a stream ends.
TEST(Tunnel, StreamBudgetIsSharedAcrossTunnels) {
  Settings limits;
  limits.openTimeout = 60s;  // the waiting streams must outlast the test
  asio::io_context io;
  RelayFixture f1(io.get_executor()), f2(io.get_executor());
  TcpTarget echo(io.get_executor());
  auto budget = std::make_shared<StreamBudget>(3);
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes = {{7, Target{"tcp", echo.address()}}};
    auto dial = [&](RelayFixture& f) -> asio::awaitable<Live> {
      auto [ec, peer] = co_await asio::co_spawn(asio::make_strand(io),
                                                Dial(ctx, f.relay.address(), kRelayName, &f.trust,
                                                     kGateway, kToken, routes, limits, budget),
                                                asio::use_awaitable);
      CO_REQUIRE(!ec && peer);
      auto t =
          co_await asio::co_spawn(f.relay.executor(), f.relay.next_tunnel(), asio::use_awaitable);
      CO_REQUIRE(t);
      co_return Live{peer, t};
    };
    Live a = co_await dial(f1);
    Live b = co_await dial(f2);

    // Two streams on a (one waiting for its open, one served), one served on b: all shares.
    StreamPtr waiting, servedA, servedB;
    co_await on(f1.relay.executor(), [&]() -> asio::awaitable<void> {
      auto w = co_await a.tunnel->session->open();
      auto s = co_await a.tunnel->connect(7, kTcp);
      CO_REQUIRE(!w.ec && !s.ec);
      waiting = w.stream, servedA = s.stream;
    });
    co_await on(f2.relay.executor(), [&]() -> asio::awaitable<void> {
      auto s = co_await b.tunnel->connect(7, kTcp);
      CO_REQUIRE(!s.ec);
      servedB = s.stream;
    });
    EXPECT_EQ(budget->in_use(), 3u);

    // Over the budget, on either tunnel: closed at once, never served.
    for (auto* t : {&a, &b}) {
      RelayFixture& f = t == &a ? f1 : f2;
      co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
        auto over = co_await t->tunnel->open_stream(7, kTcp);
        CO_REQUIRE(!over.ec);
        IoResult end = co_await readEnd(*over.stream);
        EXPECT_TRUE(endedWithEof(end)) << end.n << " bytes, " << end.ec.message();
        over.stream->close();
      });
    }
    // The target's accept may run a moment after the gateway's connect completed.
    EXPECT_TRUE(co_await eventually([&] { return echo.accepted.load() == 2; }));
    EXPECT_EQ(a.peer->ActiveStreams() + b.peer->ActiveStreams(), 3);

    // A stream on a ends: b may serve another.
    co_await on(f1.relay.executor(), [&]() -> asio::awaitable<void> {
      waiting->close();
      co_return;
    });
    EXPECT_TRUE(co_await eventually([&] { return budget->in_use() == 2; }));
    co_await on(f2.relay.executor(), [&]() -> asio::awaitable<void> {
      auto next = co_await b.tunnel->connect(7, kTcp);
      CO_REQUIRE(!next.ec);
      const std::string hi = "served";
      EXPECT_TRUE(co_await echoes(*next.stream, hi));
      next.stream->close();
    });

    co_await a.peer->Close();
    co_await b.peer->Close();
    EXPECT_EQ(budget->in_use(), 0u);
    co_await f1.relay.close();
    co_await f2.relay.close();
    echo.close();
  });
}

// Dial failures before and during TLS: the fixed texts, and no connection at all where the
// input is refused up front.
TEST(Dial, RefusesBeforeOrDuringTls) {
  enum class Relay { trusted, otherCa, expired, tls11 };
  enum class Config { absent, insecure, verified };
  struct Case {
    const char* name;
    Relay relay;
    Config config;
    std::string serverName;
    std::int64_t mapping;
    error_code want;
    int connections;
  };
  const error_code hostname = errc::verified_tls_hostname_required;
  const error_code unavailable = errc::tls_relay_unavailable;
  const std::vector<Case> cases = {
      {"config absent", Relay::trusted, Config::absent, "relay.test", 7, hostname, 0},
      {"verification off", Relay::trusted, Config::insecure, "relay.test", 7, hostname, 0},
      {"empty server name", Relay::trusted, Config::verified, "", 7, hostname, 0},
      {"mapping id 0", Relay::trusted, Config::verified, "relay.test", 0, ErrUnauthorized, 0},
      {"certificate from another CA", Relay::otherCa, Config::verified, "relay.test", 7,
       unavailable, 1},
      {"certificate for another name", Relay::trusted, Config::verified, "other.test", 7,
       unavailable, 1},
      {"expired certificate", Relay::expired, Config::verified, "relay.test", 7, unavailable, 1},
      {"nothing newer than TLS 1.1", Relay::tls11, Config::verified, "relay.test", 7, unavailable,
       1},
  };
  tw::testing::Pki pki, other("another CA");
  const auto leaf = pki.issue({"relay.test", "127.0.0.1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<asio::ssl::context> server;
    switch (c.relay) {
      case Relay::trusted:
        server = tw::testing::server_context(leaf);
        break;
      case Relay::otherCa:
        server = tw::testing::server_context(other.issue({"relay.test"}));
        break;
      case Relay::expired:
        server =
            tw::testing::server_context(pki.issue({"relay.test"}, tw::testing::Validity::expired));
        break;
      case Relay::tls11:
        server = tls11OnlyContext(leaf);
        break;
    }
    TlsSettings trust = pki.client_settings();
    if (c.config == Config::insecure) trust.insecure_skip_verify = true;
    const TlsSettings* config = c.config == Config::absent ? nullptr : &trust;

    asio::io_context io;
    tools::TestRelay relay(io.get_executor(), server);
    TcpTarget echo(io.get_executor());
    runTest(io, [&]() -> asio::awaitable<void> {
      CancelScope ctx(io.get_executor());
      const Targets routes{{c.mapping, Target{"tcp", echo.address()}}};
      auto [ec, peer] = co_await dialAt(asio::make_strand(io), ctx, relay.address(), config, routes,
                                        c.serverName);
      EXPECT_EQ(ec, c.want) << ec.message();
      EXPECT_FALSE(peer);
      co_await pause(50ms);  // a connection made anyway would be accepted by now
      co_await on(relay.executor(), [&]() -> asio::awaitable<void> {
        EXPECT_EQ(relay.connections(), c.connections);
        EXPECT_TRUE(relay.hellos().empty());
        co_return;
      });
      co_await relay.close();
      echo.close();
    });
  }
}

#if defined(__linux__)
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A relay given by its address is dialled without a lookup: Asio looks names up on a thread of
// its own that stays for the life of the event loop, and a burst of relays would leave one
// behind on every loop it touched. A name still works, at the price of that thread.
TEST(Dial, AnAddressNeedsNoLookupThread) {
  struct Case {
    const char* name;
    std::string host;
    std::size_t threads;  // more than before, while the event loop lives
  };
  const Case cases[] = {{"IPv4 address", "127.0.0.1", 0}, {"host name", "localhost", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RelayFixture f(io.get_executor());
    TcpTarget echo(io.get_executor());
    runTest(io, [&]() -> asio::awaitable<void> {
      const std::size_t before = threadCount();
      CancelScope ctx(io.get_executor());
      const Targets routes{{7, Target{"tcp", echo.address()}}};
      const std::string address = c.host + ":" + std::to_string(f.relay.port());
      auto [ec, peer] = co_await dialAt(asio::make_strand(io), ctx, address, &f.trust, routes);
      EXPECT_FALSE(ec) << ec.message();
      CO_REQUIRE(peer);
      EXPECT_EQ(threadCount(), before + c.threads);
      co_await peer->Close();
      co_await f.relay.close();
      echo.close();
    });
  }
}
#endif

// Dial failures after TLS: a refused or unanswered hello is ErrUnauthorized; a hello that is
// too long to send is ErrUnavailable and never reaches the relay.
TEST(Dial, HelloRefusedOrUnsendable) {
  using Answer = tools::RelayOptions::Answer;
  struct Case {
    const char* name;
    Answer answer;
    std::size_t tokenSize;
    error_code want;
    bool helloArrives;
  };
  const std::vector<Case> cases = {
      {"ack ok false", Answer::refuse, 3, ErrUnauthorized, true},
      {"ack empty object", Answer::empty_object, 3, ErrUnauthorized, true},
      {"closed after hello", Answer::close, 3, ErrUnauthorized, true},
      {"silent after hello", Answer::silent, 3, ErrUnauthorized, true},
      {"hello over 4096 bytes", Answer::ok, 4096, ErrUnavailable, false},
  };
  Settings limits;
  limits.handshakeTimeout = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tools::RelayOptions options;
    options.answer = c.answer;
    RelayFixture f(io.get_executor(), options);
    runTest(io, [&]() -> asio::awaitable<void> {
      CancelScope ctx(io.get_executor());
      auto [ec, peer] = co_await dialAt(asio::make_strand(io), ctx, f.relay.address(), &f.trust, {},
                                        kRelayName, std::string(c.tokenSize, 't'), limits);
      EXPECT_EQ(ec, c.want) << ec.message();
      EXPECT_FALSE(peer);
      co_await f.relay.close();
      co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
        EXPECT_EQ(f.relay.connections(), 1);
        EXPECT_EQ(f.relay.hellos().size(), c.helloArrives ? 1u : 0u);
        co_return;
      });
    });
  }
}

// Cancelling the scope ends a connect that would otherwise hang, at once and with the fixed
// text; a scope cancelled beforehand makes no connection.
TEST(Dial, CancellationEndsTheConnect) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows refuses a connection to a full accept queue instead of leaving it hanging";
#endif
  Settings limits;
  limits.relayConnectTimeout = 60s;  // so that only the cancellation can end the attempt
  asio::io_context io;
  RelayFixture f(io.get_executor());
  SlowListener slow(io);  // the TCP connect hangs
  ASSERT_TRUE(slow.full());
  tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});  // the TLS handshake hangs
  const std::string muteAddress = "127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  const std::vector<std::string> hanging = {slow.address(), muteAddress};
  runTest(io, [&]() -> asio::awaitable<void> {
    for (const std::string& address : hanging) {
      CancelScope ctx(io.get_executor());
      auto canceller = [&]() -> asio::awaitable<void> {
        co_await pause(200ms);
        ctx.cancel();
      };
      const auto start = Clock::now();
      DialResult r = co_await (
          dialAt(asio::make_strand(io), ctx, address, &f.trust, {}, kRelayName, kToken, limits) &&
          canceller());
      EXPECT_EQ(r.first, errc::tls_relay_unavailable) << address;
      EXPECT_LT(Clock::now() - start, 10s) << address;  // the cancellation, not a time limit
    }
    CancelScope cancelled(io.get_executor());
    cancelled.cancel();
    auto [ec, peer] = co_await dialOn(asio::make_strand(io), cancelled, f, {});
    EXPECT_EQ(ec, errc::tls_relay_unavailable);
    co_await pause(50ms);
    co_await on(f.relay.executor(), [&]() -> asio::awaitable<void> {
      EXPECT_EQ(f.relay.connections(), 0);
      co_return;
    });
    co_await f.relay.close();
    mute.close();
  });
}

std::string frame(const mux::Header& h, std::string_view payload = {}) {
  auto bytes = mux::encode(h);
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out.append(payload);
  return out;
}

std::string messageFrame(std::string_view json) {
  std::string out{static_cast<char>(json.size() >> 8), static_cast<char>(json.size() & 0xff)};
  out.append(json);
  return out;
}

// Relay side, raw: the next frame from the gateway and its payload.
asio::awaitable<std::pair<mux::Header, std::string>> readFrame(Conn& c) {
  std::array<std::uint8_t, mux::kHeaderSize> head;
  c.set_read_deadline(Clock::now() + 5s);
  if (co_await readFull(c, asio::buffer(head))) co_return std::pair{mux::Header{}, std::string()};
  mux::Header h = mux::decode(head.data());
  std::string payload;
  if (h.type == static_cast<std::uint8_t>(mux::FrameType::data)) {
    payload.resize(h.length);
    if (co_await readFull(c, asio::buffer(payload))) payload.clear();
  }
  co_return std::pair{h, payload};
}

// Multiplexer frames that follow the relay's ack in the same write are the multiplexer's:
// here a stream's SYN carrying its open record, and payload behind it, all in one piece.
TEST(Dial, AckFollowedAtOnceByMuxFrames) {
  asio::io_context io;
  tw::testing::Pki pki;
  const TlsSettings trust = pki.client_settings();
  TcpTarget echo(io.get_executor());
  Event scriptDone(io.get_executor());
  bool acknowledged = false;
  std::string received;
  ScriptRelay relay(io.get_executor(), tw::testing::server_context(pki.issue({"relay.test"})),
                    [&](std::shared_ptr<TlsConn> conn) -> asio::awaitable<void> {
                      const std::string open = messageFrame(encode(Open(7, "tcp")));
                      const std::string burst =
                          messageFrame(R"({"ok":true})") +
                          frame(mux::Header(mux::FrameType::data, mux::flag::syn, 1,
                                            static_cast<std::uint32_t>(open.size())),
                                open) +
                          frame(mux::Header(mux::FrameType::data, 0, 1, 4), "ping");
                      if (!(co_await writeAll(*conn, asio::buffer(burst))).ec) {
                        // The stream acknowledgement, the gateway's ack record, then the echo.
                        while (received.size() < 13 + 4) {
                          auto [h, payload] = co_await readFrame(*conn);
                          if (h.stream_id != 1) break;
                          if (h.has(mux::flag::ack)) acknowledged = true;
                          received += payload;
                        }
                      }
                      scriptDone.set();
                    });
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes{{7, Target{"tcp", echo.address()}}};
    auto [ec, peer] = co_await dialAt(asio::make_strand(io), ctx, relay.address(), &trust, routes);
    CO_REQUIRE(!ec);
    EXPECT_TRUE(co_await waitFor(scriptDone, 5s));
    co_await relay.close();
    EXPECT_TRUE(co_await waitFor(peer->Done, 5s));
    co_await peer->Close();
    echo.close();
  });
  EXPECT_TRUE(acknowledged);
  EXPECT_EQ(received, messageFrame(R"({"ok":true})") + "ping");
}

// A relay that sends its request with FIN gets the whole answer, which the target writes
// only after it has seen the end of the request. The relay speaks raw frames here, so that it
// can go on reading after its FIN, and it gives credit for everything it reads.
TEST(Tunnel, RequestWithFinGetsTheWholeAnswer) {
  const std::size_t kRequest = 100000, kAnswer = 600000;  // the answer is over the window
  asio::io_context io;
  tw::testing::Pki pki;
  const TlsSettings trust = pki.client_settings();
  std::string targetSaw;
  ScriptTarget target(io.get_executor(), [&](tcp::socket& sock) -> asio::awaitable<std::string> {
    auto [ec, n] = co_await readToEnd(sock);
    std::vector<char> answer(kAnswer, 'a');
    co_await asio::async_write(sock, asio::buffer(answer), kUse);
    co_return describe(ec, n);
  });
  Event scriptDone(io.get_executor());
  std::string received;
  std::string ending;
  ScriptRelay relay(io.get_executor(), tw::testing::server_context(pki.issue({"relay.test"})),
                    [&](std::shared_ptr<TlsConn> conn) -> asio::awaitable<void> {
                      const std::string open = messageFrame(encode(Open(7, "tcp")));
                      const std::string request(kRequest, 'q');
                      const std::string burst =
                          messageFrame(R"({"ok":true})") +
                          frame(mux::Header(mux::FrameType::data, mux::flag::syn, 1,
                                            static_cast<std::uint32_t>(open.size())),
                                open) +
                          frame(mux::Header(mux::FrameType::data, 0, 1, kRequest), request) +
                          frame(mux::Header(mux::FrameType::window_update, mux::flag::fin, 1, 0));
                      if (!(co_await writeAll(*conn, asio::buffer(burst))).ec) {
                        for (int frames = 0; frames < 10000 && ending.empty(); ++frames) {
                          auto [h, payload] = co_await readFrame(*conn);
                          if (h.stream_id != 1) {
                            if (h.type == static_cast<std::uint8_t>(mux::FrameType::ping)) continue;
                            ending = "lost";
                            break;
                          }
                          received += payload;
                          if (!payload.empty()) {
                            const std::string credit =
                                frame(mux::Header(mux::FrameType::window_update, 0, 1,
                                                  static_cast<std::uint32_t>(payload.size())));
                            co_await writeAll(*conn, asio::buffer(credit));
                          }
                          if (h.has(mux::flag::rst)) ending = "rst";
                          if (h.has(mux::flag::fin)) ending = "fin";
                        }
                      }
                      scriptDone.set();
                    });
  runTest(io, [&]() -> asio::awaitable<void> {
    CancelScope ctx(io.get_executor());
    const Targets routes{{7, Target{"tcp", target.address()}}};
    auto [ec, peer] = co_await dialAt(asio::make_strand(io), ctx, relay.address(), &trust, routes);
    CO_REQUIRE(!ec);
    EXPECT_TRUE(co_await waitFor(scriptDone, 20s));
    EXPECT_TRUE(co_await eventually([&] { return peer->ActiveStreams() == 0; }));
    co_await relay.close();
    co_await peer->Close();
    EXPECT_EQ(peer->BytesIn.load(), static_cast<std::int64_t>(kRequest));
    EXPECT_EQ(peer->BytesOut.load(), static_cast<std::int64_t>(kAnswer));
    target.close();
  });
  EXPECT_EQ(ending, "fin");
  const std::string ack = messageFrame(R"({"ok":true})");
  EXPECT_EQ(received.size(), ack.size() + kAnswer);
  ASSERT_EQ(target.verdicts.size(), 1u);
  EXPECT_EQ(target.verdicts[0], describe(asio::error::eof, kRequest));
}

enum class Fault { garbageAfterAck, oversizedFrame, oversizedDatagram, neverReads };

struct Misbehaviour {
  Event done;
  std::shared_ptr<mux::Session> session;  // the relay's, where the fault needs one
  std::shared_ptr<StallConn> stall;
};

// The bad relay's side of the tunnel, after the gateway's hello. Routes: 7 tcp echo, 8 udp
// echo, 9 a tcp source.
asio::awaitable<void> misbehave(Fault fault, std::shared_ptr<TlsConn> conn, Misbehaviour& m) {
  const std::string ack = messageFrame(R"({"ok":true})");
  auto ex = co_await asio::this_coro::executor;
  switch (fault) {
    case Fault::garbageAfterAck: {
      const std::string burst = ack + "this is not a multiplexer frame";
      co_await writeAll(*conn, asio::buffer(burst));
      break;
    }
    case Fault::oversizedFrame: {
      const std::uint32_t over = mux::kInitialWindow + 1;
      const std::string burst =
          ack + frame(mux::Header(mux::FrameType::data, mux::flag::syn, 1, over),
                      std::string(over, '\0'));
      co_await writeAll(*conn, asio::buffer(burst));
      break;
    }
    case Fault::oversizedDatagram: {
      CO_REQUIRE(!(co_await writeAll(*conn, asio::buffer(ack))).ec);
      auto session = mux::Session::client(conn, tools::RelayOptions().mux, ex);
      CO_REQUIRE(session);
      m.session = *session;
      tools::RelayTunnel t;
      t.session = m.session;
      auto u = co_await t.connect(8, kUdp);
      CO_REQUIRE(!u.ec);
      const std::string header65508(
          "\xff\xe4"
          "0123456789",
          12);
      CO_REQUIRE(!(co_await writeAll(*u.stream, asio::buffer(header65508))).ec);
      IoResult end = co_await readEnd(*u.stream);
      EXPECT_TRUE(endedWithReset(end)) << end.n << " bytes, " << end.ec.message();
      // The rest of the tunnel carries on.
      auto s = co_await t.connect(7, kTcp);
      CO_REQUIRE(!s.ec);
      const std::string hi = "same tunnel";
      EXPECT_TRUE(co_await echoes(*s.stream, hi));
      s.stream->close();
      break;
    }
    case Fault::neverReads: {
      CO_REQUIRE(!(co_await writeAll(*conn, asio::buffer(ack))).ec);
      m.stall = std::make_shared<StallConn>(conn, ex);
      auto session = mux::Session::client(m.stall, tools::RelayOptions().mux, ex);
      CO_REQUIRE(session);
      m.session = *session;
      tools::RelayTunnel t;
      t.session = m.session;
      for (int i = 0; i < 4; ++i) CO_REQUIRE(!(co_await t.open_stream(9, kTcp)).ec);
      m.stall->stall();
      break;
    }
  }
  m.done.set();
}

// Bad input from one relay ends its own tunnel, or only the stream for a bad datagram header,
// or, from a relay that stops reading, the streams that cannot write; never the process, and
// never another relay's tunnel, which goes on echoing beside it.
TEST(Tunnel, BadRelayInputStaysWithItsTunnel) {
  struct Case {
    const char* name;
    Fault fault;
    bool tunnelEnds;
  };
  const std::vector<Case> cases = {
      {"garbage after the ack", Fault::garbageAfterAck, true},
      {"frame longer than the stream window", Fault::oversizedFrame, true},
      {"datagram header of 65508", Fault::oversizedDatagram, false},
      {"relay that never reads", Fault::neverReads, false},
  };
  Settings limits;
  limits.pumpWriteTimeout = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RelayFixture good(io.get_executor());
    TcpTarget echo(io.get_executor());
    UdpEcho udp(io.get_executor());
    TcpTarget source(io.get_executor(), TcpTarget::Mode::source, 4 << 20);
    Misbehaviour m{Event(io.get_executor()), nullptr, nullptr};
    ScriptRelay bad(io.get_executor(), tw::testing::server_context(good.leaf),
                    [&](std::shared_ptr<TlsConn> conn) { return misbehave(c.fault, conn, m); });
    runTest(io, [&]() -> asio::awaitable<void> {
      CancelScope ctx(io.get_executor());
      const Targets goodRoutes{{7, Target{"tcp", echo.address()}}};
      Live g = co_await bringUp(io, ctx, good, goodRoutes, limits);
      StreamPtr kept;
      const std::string before = "before", after = "after";
      co_await on(good.relay.executor(), [&]() -> asio::awaitable<void> {
        auto s = co_await g.tunnel->connect(7, kTcp);
        CO_REQUIRE(!s.ec);
        kept = s.stream;
        EXPECT_TRUE(co_await echoes(*kept, before));
      });

      const Targets badRoutes{{7, Target{"tcp", echo.address()}},
                              {8, Target{"udp", udp.address()}},
                              {9, Target{"tcp", source.address()}}};
      auto [ec, peer] = co_await dialAt(asio::make_strand(io), ctx, bad.address(), &good.trust,
                                        badRoutes, kRelayName, kToken, limits);
      CO_REQUIRE(!ec && peer);
      EXPECT_TRUE(co_await waitFor(m.done, 5s)) << c.name;
      if (c.tunnelEnds) {
        EXPECT_TRUE(co_await waitFor(peer->Done, 5s)) << c.name;
        EXPECT_FALSE(peer->Online()) << c.name;
      } else {
        if (c.fault == Fault::neverReads) {
          EXPECT_TRUE(co_await eventually([&] { return peer->ActiveStreams() == 4; }));
          // Each stream ends once a write towards the relay cannot go on.
          EXPECT_TRUE(co_await eventually([&] { return peer->ActiveStreams() == 0; }, 20s));
          EXPECT_TRUE(co_await eventually([&] { return source.ended.load() == 4; }));
        }
        EXPECT_FALSE(peer->Done.raised()) << c.name;
      }
      EXPECT_EQ(udp.datagrams.load(), 0) << c.name;

      co_await on(good.relay.executor(), [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await echoes(*kept, after));
        auto s = co_await g.tunnel->connect(7, kTcp);
        CO_REQUIRE(!s.ec);
        EXPECT_TRUE(co_await echoes(*s.stream, after));
        s.stream->close();
      });
      EXPECT_TRUE(g.peer->Online());

      co_await peer->Close();  // also with the writer stuck on a relay that does not read
      if (m.session)
        co_await on(bad.executor(),
                    [&]() -> asio::awaitable<void> { co_await m.session->close(); });
      co_await bad.close();
      co_await g.peer->Close();
      co_await good.relay.close();
      echo.close();
      udp.close();
      source.close();
    });
  }
}

}  // namespace
}  // namespace tw::tunnel::testing
