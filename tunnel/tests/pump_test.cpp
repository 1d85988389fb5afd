#include "tunnel/pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "base/errors.hpp"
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
