#include "tunnel/pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "mux/session.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/local.hpp"
#include "tunnel/message.hpp"
#include "tunnel/tests/test_util.hpp"

namespace tw::tunnel {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

const Settings kLimits;

TEST(Settings, ProductionValues) {
  Settings s;
  EXPECT_EQ(s.localDialTimeout, 5s);
  EXPECT_EQ(s.pumpReadIdle, 120s);
  EXPECT_EQ(s.pumpWriteTimeout, 10s);
  EXPECT_EQ(s.relayConnectTimeout, 5s);
  EXPECT_EQ(s.handshakeTimeout, 5s);
  EXPECT_EQ(s.openTimeout, 5s);
  EXPECT_EQ(s.maxLiveStreams, 1024u);
  EXPECT_EQ(s.memoryTrimPeriod, 2s);
  EXPECT_EQ(kPumpBuffer, 65535u);
  EXPECT_EQ(kMaxDatagram, 65507u);
  EXPECT_EQ(kMaxMessageBody, 4096u);
}

// A source that always has a full buffer of data.
class EndlessConn final : public Conn {
 public:
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    std::memset(buf.data(), 'e', buf.size());
    co_return IoResult{{}, buf.size()};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer) override {
    co_return IoResult{asio::error::operation_not_supported, 0};
  }
  void close() override {}
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string remote_address() const override { return "endless"; }
};

// A source of `total` bytes, then end of stream.
class SizedSource final : public Conn {
 public:
  explicit SizedSource(std::size_t total) : left_(total) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (left_ == 0) co_return IoResult{asio::error::eof, 0};
    const std::size_t n = std::min(left_, buf.size());
    std::memset(buf.data(), 's', n);
    left_ -= n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer) override {
    co_return IoResult{asio::error::operation_not_supported, 0};
  }
  void close() override {}
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string remote_address() const override { return "sized"; }

 private:
  std::size_t left_;
};

// The serve task's wiring: the first pump to return closes both sides.
asio::awaitable<void> pumpThenClose(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                                    const char* protocol, int& running) {
  co_await copyPackets(dst, src, counter, protocol, kLimits);
  if (running-- == 2) {
    dst.close();
    src.close();
  }
}

TEST(CopyPackets, TcpCarriesTheByteStreamAndEndsWithTheSource) {
  asio::io_context io;
  auto [relay, streamSide] = tcpPair(io);
  auto [local, target] = tcpPair(io);
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 7));
  std::atomic<std::int64_t> counter{5};
  run(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await writeAll(*relay, asio::buffer(data));
          relay->close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await copyPackets(*local, *streamSide, counter, "tcp", kLimits);
          // What the serve task does once a pump returns.
          local->close();
          streamSide->close();
        },
        asio::detached);
    std::string got;
    char buf[4096];
    for (;;) {
      IoResult r = co_await target->read_some(asio::buffer(buf));
      if (r.ec) break;
      got.append(buf, r.n);
    }
    EXPECT_EQ(got, data);
    target->close();
  });
  EXPECT_EQ(counter.load(), 5 + static_cast<std::int64_t>(data.size()));
}

// The status report reads the counters from other threads while the pumps of a tunnel run on
// its strand, in an io_context served by several threads.
TEST(CopyPackets, CountersAreReadWhileTheTunnelRunsOnAStrandOfAThreadPool) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [relay, streamSide] = tcpPair(io, strand);
  auto [local, target] = tcpPair(io, strand);
  const std::string up(200000, 'u'), down(300000, 'd');
  std::atomic<std::int64_t> in{0}, out{0};
  std::atomic<bool> done{false};
  int running = 2;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        asio::co_spawn(strand, pumpThenClose(*local, *streamSide, in, "tcp", running),
                       asio::detached);
        asio::co_spawn(strand, pumpThenClose(*streamSide, *local, out, "tcp", running),
                       asio::detached);
        co_await writeAll(*relay, asio::buffer(up));
        co_await writeAll(*target, asio::buffer(down));
        std::string got(down.size(), '\0');
        co_await readFull(*relay, asio::buffer(got));
        got.assign(up.size(), '\0');
        co_await readFull(*target, asio::buffer(got));
        relay->close();
        target->close();
      },
      [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
      });
  std::thread second([&] { io.run(); });
  std::int64_t lastIn = 0, lastOut = 0;
  auto deadline = Clock::now() + 30s;
  while (!done && Clock::now() < deadline) {
    std::int64_t i = in.load(), o = out.load();
    EXPECT_GE(i, lastIn);
    EXPECT_GE(o, lastOut);
    lastIn = i;
    lastOut = o;
    std::this_thread::yield();
  }
  io.run();
  second.join();
  EXPECT_EQ(in.load(), static_cast<std::int64_t>(up.size()));
  EXPECT_EQ(out.load(), static_cast<std::int64_t>(down.size()));
}

TEST(CopyPackets, TcpEmptyReadWritesNothingAndEveryReadGetsAFreshDeadline) {
  asio::io_context io;
  ScriptedConn src, dst;
  src.reads = {{"", {}}, {"abc", {}}, {"", {}}};
  std::atomic<std::int64_t> counter{0};
  auto t0 = Clock::now();
  run(io,
      [&]() -> asio::awaitable<void> { co_await copyPackets(dst, src, counter, "tcp", kLimits); });
  EXPECT_EQ(src.events,
            (std::vector<std::string>{"read-deadline", "read", "read-deadline", "read",
                                      "read-deadline", "read", "read-deadline", "read"}));
  EXPECT_EQ(dst.events, (std::vector<std::string>{"write-deadline", "write"}));
  EXPECT_EQ(dst.written, "abc");
  EXPECT_EQ(counter.load(), 3);
  EXPECT_GE(src.readDeadline, t0 + 120s);
  EXPECT_LE(src.readDeadline, Clock::now() + 120s);
  EXPECT_GE(dst.writeDeadline, t0 + 10s);
  EXPECT_LE(dst.writeDeadline, Clock::now() + 10s);
}

TEST(CopyPackets, EndsOnFailuresAndCountsWhatTheDestinationAccepted) {
  struct Case {
    const char* name;
    const char* protocol;
    std::deque<ScriptedConn::Step> reads;
    std::size_t writeLimit, writeBudget;
    error_code writeFailure;
    std::string wantWritten;
    std::int64_t wantCounter;
    std::size_t wantReads;
    PumpEnd wantEnd;
  };
  const error_code reset = asio::error::connection_reset, eof = asio::error::eof;
  const auto clean = PumpEnd::endOfStream, failed = PumpEnd::failed;
  const Case cases[] = {
      {"tcp end of stream", "tcp", {{"abc", {}}}, -1ul, -1ul, {}, "abc", 3, 2, clean},
      // Taken from the source (and credited by a stream) already: dropping them would cut
      // the data silently.
      {"tcp data with a read failure is delivered",
       "tcp",
       {{"abc", reset}},
       -1ul,
       -1ul,
       {},
       "abc",
       3,
       1,
       failed},
      {"tcp data with end of stream is delivered",
       "tcp",
       {{"abc", eof}},
       -1ul,
       -1ul,
       {},
       "abc",
       3,
       1,
       clean},
      {"udp datagram with end of stream is dropped",
       "udp",
       {{"ab", eof}},
       -1ul,
       -1ul,
       {},
       "",
       0,
       1,
       clean},
      {"udp read failure", "udp", {{"ab", {}}, {"", reset}}, -1ul, -1ul, {}, "ab", 2, 2, failed},
      {"tcp partial write failure",
       "tcp",
       {{"0123456789", {}}, {"more", {}}},
       4,
       6,
       reset,
       "012345",
       6,
       1,
       failed},
      {"tcp zero write",
       "tcp",
       {{"0123456789", {}}, {"more", {}}},
       -1ul,
       7,
       {},
       "0123456",
       7,
       1,
       failed},
      {"tcp partial writes complete",
       "tcp",
       {{"0123456789", {}}},
       3,
       -1ul,
       {},
       "0123456789",
       10,
       2,
       clean},
      {"udp short write",
       "udp",
       {{"0123456789", {}}, {"more", {}}},
       3,
       -1ul,
       {},
       "012",
       3,
       1,
       failed},
      {"udp write failure",
       "udp",
       {{"0123456789", {}}, {"more", {}}},
       -1ul,
       0,
       reset,
       "",
       0,
       1,
       failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedConn src, dst;
    src.reads = c.reads;
    dst.writeLimit = c.writeLimit;
    dst.writeBudget = c.writeBudget;
    dst.writeFailure = c.writeFailure;
    std::atomic<std::int64_t> counter{0};
    PumpEnd end{};
    run(io, [&]() -> asio::awaitable<void> {
      end = co_await copyPackets(dst, src, counter, c.protocol, kLimits);
    });
    EXPECT_EQ(end, c.wantEnd);
    EXPECT_EQ(dst.written, c.wantWritten);
    EXPECT_EQ(counter.load(), c.wantCounter);
    EXPECT_EQ(std::count(src.events.begin(), src.events.end(), "read"),
              static_cast<std::ptrdiff_t>(c.wantReads));
    // The write limit counts from the last progress: every write call gets a fresh deadline.
    for (std::size_t i = 0; i < dst.events.size(); ++i)
      EXPECT_EQ(dst.events[i], i % 2 == 0 ? "write-deadline" : "write") << i;
    EXPECT_FALSE(src.closed || dst.closed);
  }
}

// With the stream's shared activity record the pump sets no read deadline (the stream's
// watcher decides idleness over both directions) and stamps every read and write there.
TEST(CopyPackets, SharedActivityReplacesTheReadDeadline) {
  asio::io_context io;
  ScriptedConn src, dst;
  src.reads = {{"abc", {}}, {"", {}}};
  PumpActivity activity{Clock::now() - 1h};
  const auto t0 = Clock::now();
  std::atomic<std::int64_t> counter{0};
  run(io, [&]() -> asio::awaitable<void> {
    co_await copyPackets(dst, src, counter, "tcp", kLimits, &activity);
  });
  EXPECT_EQ(src.events, (std::vector<std::string>{"read", "read", "read"}));
  EXPECT_EQ(dst.written, "abc");
  EXPECT_GE(activity.last, t0);
}

// Polls `pred` every 2 ms until it holds or a bound that no machine reaches passes.
asio::awaitable<bool> soon(std::function<bool()> pred) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 10000 && !pred(); ++i) {
    tick.expires_after(2ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return pred();
}

// A relay-side and a gateway-side stream of one in-memory multiplexer.
struct MuxPair {
  explicit MuxPair(asio::io_context& io) : pipe(io) {
    mux::Config cfg = mux::muxConfig();
    cfg.enable_keep_alive = false;
    gateway = mux::Session::server(pipe.near, cfg, io.get_executor()).value();
    relay = mux::Session::client(pipe.far, cfg, io.get_executor()).value();
  }
  asio::awaitable<void> connect() {
    auto [opened, accepted] = co_await (relay->open() && gateway->accept());
    relayEnd = opened.stream;
    gatewayEnd = accepted.stream;
  }
  asio::awaitable<void> close() {
    co_await relay->close();
    co_await gateway->close();
  }
  Pipe pipe;
  std::shared_ptr<mux::Session> gateway, relay;
  std::shared_ptr<mux::Stream> relayEnd, gatewayEnd;
};

// With the stream's activity record, a pump waits for a quiet source without a buffer: the
// tunnel's pool lends nothing while nothing moves. Bytes that were waiting before it started
// still go through at once, and the wait ends the pump as a read would have.
TEST(CopyPackets, QuietSourceHoldsNoBufferAndEndsAsAReadWould) {
  enum class Source { tcp, stream };
  enum class End { finFromPeer, resetFromPeer, closedHere };
  struct Case {
    const char* name;
    Source source;
    End end;
    PumpEnd want;
  };
  const Case cases[] = {
      {"tcp, peer's FIN", Source::tcp, End::finFromPeer, PumpEnd::endOfStream},
      {"tcp, peer's reset", Source::tcp, End::resetFromPeer, PumpEnd::failed},
      {"tcp, closed here", Source::tcp, End::closedHere, PumpEnd::failed},
      {"stream, peer's FIN", Source::stream, End::finFromPeer, PumpEnd::endOfStream},
      {"stream, peer's reset", Source::stream, End::resetFromPeer, PumpEnd::failed},
      // A stream closed here reads as ended; the serve task tells the two apart.
      {"stream, closed here", Source::stream, End::closedHere, PumpEnd::endOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MuxPair m(io);
    std::shared_ptr<Conn> src, writer;
    if (c.source == Source::tcp) std::tie(src, writer) = tcpPair(io);
    ScriptedConn dst;
    auto pool = PumpBuffers::make();
    PumpActivity activity;
    std::atomic<std::int64_t> counter{0};
    std::optional<PumpEnd> end;
    std::string late(150'000, 'x');
    for (std::size_t i = 0; i < late.size(); i += 97) late[i] = static_cast<char>('a' + i % 26);
    run(io, [&]() -> asio::awaitable<void> {
      if (c.source == Source::stream) {
        co_await m.connect();
        src = m.gatewayEnd;
        writer = m.relayEnd;
      }
      co_await writeAll(*writer, asio::buffer("early", 5));
      asio::co_spawn(io, copyPackets(dst, *src, counter, "tcp", kLimits, &activity, pool),
                     [&](std::exception_ptr e, PumpEnd r) {
                       if (e) std::rethrow_exception(e);
                       end = r;
                     });
      EXPECT_TRUE(co_await soon([&] { return dst.written == "early"; }));
      EXPECT_TRUE(co_await soon([&] { return pool->lent() == 0; }));
      // A burst longer than any one read, then a quiet source again: its buffers go back.
      co_await writeAll(*writer, asio::buffer(late));
      EXPECT_TRUE(co_await soon([&] { return dst.written == "early" + late; }));
      EXPECT_TRUE(co_await soon([&] { return pool->lent() == 0; }));
      EXPECT_LE(pool->idle(), 1u) << "one buffer served both bursts";
      switch (c.end) {
        case End::finFromPeer:
          if (c.source == Source::tcp)
            shutdownSend(*writer);
          else
            m.relayEnd->close_write();
          break;
        case End::resetFromPeer:
          if (c.source == Source::tcp)
            abortLocal(writer);
          else
            m.relayEnd->reset();
          break;
        case End::closedHere:
          src->close();
          break;
      }
      EXPECT_TRUE(co_await soon([&] { return end.has_value(); }));
      src->close();
      writer->close();
      co_await m.close();
    });
    EXPECT_EQ(end, c.want);
    EXPECT_EQ(counter.load(), static_cast<std::int64_t>(5 + late.size()));
    EXPECT_EQ(pool->lent(), 0u);
  }
}

// Datagram frames that one stream read brought together are all delivered, though the
// stream has nothing more to read: the pump does not wait on it while frames are read ahead.
TEST(CopyPackets, DatagramsAlreadyReadAheadNeedNoWait) {
  asio::io_context io;
  MuxPair m(io);
  ScriptedConn dst;
  PumpActivity activity;
  std::atomic<std::int64_t> counter{0};
  std::shared_ptr<DatagramConn> src;
  bool ended = false;
  run(io, [&]() -> asio::awaitable<void> {
    co_await m.connect();
    src = std::make_shared<DatagramConn>(m.gatewayEnd);
    const std::string frames = bytes({0, 3}) + "one" + bytes({0, 3}) + "two" + bytes({0, 0});
    co_await writeAll(*m.relayEnd, asio::buffer(frames));
    asio::co_spawn(io, copyPackets(dst, *src, counter, "udp", kLimits, &activity),
                   [&](std::exception_ptr, PumpEnd) { ended = true; });
    EXPECT_TRUE(co_await soon([&] { return dst.writes.size() == 3; }));
    EXPECT_EQ(dst.writes, (std::vector<std::string>{"one", "two", ""}));
    src->close();
    EXPECT_TRUE(co_await soon([&] { return ended; }));
    co_await m.close();
  });
}

// The pool lends a buffer per pump that moves bytes and keeps a few that come back; a trim
// frees only those that no pump took since the previous one, so a steady trickle keeps its
// buffer while a burst long over gives all of them back within two trims.
TEST(PumpBuffers, KeepsAFewAndTrimsOnlyWhatStayedIdle) {
  auto pool = PumpBuffers::make();
  int kept = 0;
  pool->on_keep([&] { ++kept; });
  {
    std::vector<PumpBuffers::Lease> burst;
    for (std::size_t i = 0; i < PumpBuffers::kKeep + 3; ++i) burst.push_back(pool->take());
    EXPECT_EQ(pool->lent(), PumpBuffers::kKeep + 3);
    EXPECT_EQ(pool->idle(), 0u);
  }
  EXPECT_EQ(pool->lent(), 0u);
  EXPECT_EQ(pool->idle(), PumpBuffers::kKeep);
  EXPECT_EQ(kept, 1) << "told once, when the first idle buffer was kept";

  EXPECT_EQ(pool->trim(), 0u) << "all were taken since the last trim";
  { auto trickle = pool->take(); }
  EXPECT_EQ(pool->trim(), PumpBuffers::kKeep - 1) << "all but the one the trickle used";
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_EQ(pool->trim(), 1u);
  EXPECT_EQ(pool->idle(), 0u);

  // A lease outlives the last other owner of its pool, as in a frame torn down late.
  auto late = pool->take();
  pool.reset();
  std::memset(late.data(), 0, late.size());
}

// Both directions of a "udp" stream: local socket <-> pumps <-> DatagramConn over the relay's
// stream. Empty datagrams travel as the frame 00 00 and count 0.
TEST(CopyPackets, UdpBothWaysWithEmptyDatagrams) {
  asio::io_context io;
  auto [local, target] = udpPair(io);
  auto [streamSide, relay] = tcpPair(io);
  auto remote = std::make_shared<DatagramConn>(streamSide);
  std::atomic<std::int64_t> in{0}, out{0};
  const std::string big(65507, 'b');
  int running = 2;
  run(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, pumpThenClose(*local, *remote, in, "udp", running), asio::detached);
    asio::co_spawn(io, pumpThenClose(*remote, *local, out, "udp", running), asio::detached);

    // Towards the relay.
    co_await target->write_some(asio::const_buffer());
    co_await target->write_some(asio::buffer("ping", 4));
    co_await target->write_some(asio::buffer(big));
    std::string wire(2 + 6 + 2 + big.size(), '\0');
    error_code ec = co_await readFull(*relay, asio::buffer(wire));
    EXPECT_FALSE(ec);
    EXPECT_EQ(wire, bytes({0, 0, 0, 4}) + "ping" + bytes({0xff, 0xe3}) + big);

    // Towards the local target.
    std::string frames = bytes({0, 0, 0, 5}) + "hello" + bytes({0, 0});
    co_await writeAll(*relay, asio::buffer(frames));
    std::vector<char> buf(65535);
    IoResult r = co_await target->read_some(asio::buffer(buf));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 0u);
    r = co_await target->read_some(asio::buffer(buf));
    EXPECT_EQ(std::string(buf.data(), r.n), "hello");
    r = co_await target->read_some(asio::buffer(buf));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 0u);

    relay->close();  // ends the pump towards the local target, which closes both sides
    target->close();
  });
  EXPECT_EQ(out.load(), static_cast<std::int64_t>(4 + big.size()));
  EXPECT_EQ(in.load(), 5);
}

TEST(CopyPackets, OversizedLocalDatagramEndsThePump) {
  asio::io_context io;
  ScriptedConn src;
  src.reads = {{std::string(65508, 'x'), {}}, {"next", {}}};
  auto stream = std::make_shared<ScriptedConn>();
  DatagramConn dst(stream);
  std::atomic<std::int64_t> counter{0};
  run(io,
      [&]() -> asio::awaitable<void> { co_await copyPackets(dst, src, counter, "udp", kLimits); });
  EXPECT_TRUE(stream->written.empty());
  EXPECT_EQ(counter.load(), 0);
}

TEST(CopyPackets, IdleSourceEndsThePump) {
  Settings limits;
  limits.pumpReadIdle = 50ms;
  asio::io_context io;
  auto [src, peer] = tcpPair(io);
  ScriptedConn dst;
  std::atomic<std::int64_t> counter{0};
  auto t0 = Clock::now();
  run(io, [&]() -> asio::awaitable<void> {
    co_await copyPackets(dst, *src, counter, "tcp", limits);
    src->close();
    peer->close();
  });
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_TRUE(dst.events.empty());
}

// A destination that stops reading ends the pump once its write deadline passes; the counter
// then holds exactly what the destination took.
TEST(CopyPackets, StalledDestinationEndsThePumpAndTheCounterMatchesDelivery) {
  Settings limits;
  limits.pumpWriteTimeout = 100ms;
  asio::io_context io;
  auto [dst, reader] = tcpPair(io);
  EndlessConn src;
  std::atomic<std::int64_t> counter{0};
  std::int64_t delivered = 0;
  run(io, [&]() -> asio::awaitable<void> {
    co_await copyPackets(*dst, src, counter, "tcp", limits);
    dst->close();
    std::vector<char> buf(65536);
    for (;;) {
      IoResult r = co_await reader->read_some(asio::buffer(buf));
      delivered += static_cast<std::int64_t>(r.n);
      if (r.ec) break;
    }
    reader->close();
  });
  EXPECT_GT(counter.load(), 0);
  EXPECT_EQ(counter.load(), delivered);
}

// A local TCP target that reads slowly but steadily gets everything: the write limit is meant
// for a destination that takes nothing, and the socket must report progress well within it.
TEST(CopyPackets, SlowSteadyLocalReaderReceivesEverything) {
  Settings limits;
  // Wide enough for a reader ten times slower than planned (a busy machine), yet short of the
  // 3.4 s that an unbounded send buffer makes this reader take to free a third of it.
  limits.pumpWriteTimeout = 3s;
  constexpr std::size_t kTotal = 6 << 20;  // beyond what the kernel buffers on both ends
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const Target target{"tcp", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
  std::atomic<std::int64_t> counter{0};
  std::size_t received = 0;
  PumpEnd end = PumpEnd::failed;
  run(io, [&]() -> asio::awaitable<void> {
    LocalDial d = co_await dialLocal(io.get_executor(), target, kLimits.localDialTimeout);
    EXPECT_FALSE(d.ec);
    if (d.ec) co_return;
    tcp::socket reader = co_await acceptor.async_accept(asio::use_awaitable);
    // About 400 KiB/s: 4 KiB every 10 ms.
    auto slowReader = [&]() -> asio::awaitable<void> {
      std::vector<char> buf(4096);
      asio::steady_timer tick(io);
      for (;;) {
        auto [ec, n] =
            co_await reader.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        received += n;
        if (ec) break;
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    auto push = [&]() -> asio::awaitable<void> {
      SizedSource src(kTotal);
      end = co_await copyPackets(*d.conn, src, counter, "tcp", limits);
      d.conn->close();
    };
    co_await (slowReader() && push());
  });
  EXPECT_EQ(end, PumpEnd::endOfStream);
  EXPECT_EQ(counter.load(), static_cast<std::int64_t>(kTotal));
  EXPECT_EQ(received, kTotal);
}

}  // namespace
}  // namespace tw::tunnel
