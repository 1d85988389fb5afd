/*
 * Checks that datagrams keep their boundaries over a byte stream, each framed as a two-byte
 * length, high byte first, and its payload. Scripted connections record writes and inject
 * failures, pipes replay bytes in chosen chunk sizes, and a loopback TCP pair joins both
 * directions. The read tests build their wire bytes by hand, so a mistake made alike in writing
 * and reading would still show there.
 */
#include "tunnel/datagram.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "tunnel/message.hpp"
#include "tunnel/tests/test_util.hpp"

namespace tw::tunnel {
namespace {

using namespace testing;
using boost::system::error_code;
const error_code kOversized = errc::oversized_datagram;
const error_code kShortBuffer = errc::short_buffer;

// A payload of 20000 bytes gets the header 4e 20. The header holds 16 bits, so a payload above
// 65535 bytes would lose its upper length bits.
std::string frame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size() & 0xff));
  return f + payload;
}

// Seed 1 gives 1, 132, 7 and so on. As 131 is odd, the values repeat only after 256 bytes, so data
// shifted by a few bytes does not compare equal.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST(DatagramConn, WriteIsOneFrameInTwoWritesAndCountsPayloadOnly) {
  asio::io_context io;
  auto s = std::make_shared<ScriptedConn>();
  DatagramConn d(s);
  run(io, [&]() -> asio::awaitable<void> {
    IoResult r = co_await d.write_some(asio::buffer("abc", 3));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 3u);
    r = co_await d.write_some(asio::const_buffer());  // an empty datagram is the frame 00 00
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 0u);
    std::string max(65507, 'm');
    r = co_await d.write_some(asio::buffer(max));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 65507u);
    std::string over(65508, 'o');
    r = co_await d.write_some(asio::buffer(over));
    EXPECT_EQ(r.ec, kOversized);
    EXPECT_EQ(r.ec.message(), "oversized tunnel datagram");
    EXPECT_EQ(r.n, 0u);
  });
  // Four calls leave five writes: the empty datagram is a header alone, and the oversized one is
  // refused before even its header goes out. 65507 is ff e3.
  EXPECT_EQ(s->writes,
            (std::vector<std::string>{bytes({0, 3}), "abc", bytes({0, 0}), bytes({0xff, 0xe3}),
                                      std::string(65507, 'm')}));
  // Each accepted datagram adds two header bytes: 3 + 2, 0 + 2 and 65507 + 2.
  EXPECT_EQ(s->written.size(), 5u + 2u + 65509u);
}

TEST(DatagramConn, WriteFailures) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    // The length fails: nothing counts.
    auto s = std::make_shared<ScriptedConn>();
    // One byte covers only half of the header, so no payload byte can have gone out.
    s->writeBudget = 1;
    s->writeFailure = asio::error::broken_pipe;
    DatagramConn d(s);
    IoResult r = co_await d.write_some(asio::buffer("abc", 3));
    EXPECT_EQ(r.ec, asio::error::broken_pipe);
    EXPECT_EQ(r.n, 0u);
    // The payload fails part-way: the payload bytes written count.
    auto t = std::make_shared<ScriptedConn>();
    // Four bytes cover the header and two of the five payload bytes, hence the count of 2 below.
    t->writeBudget = 4;
    t->writeFailure = asio::error::broken_pipe;
    DatagramConn e(t);
    r = co_await e.write_some(asio::buffer("abcde", 5));
    EXPECT_EQ(r.ec, asio::error::broken_pipe);
    EXPECT_EQ(r.n, 2u);
  });
}

// Reads of a stream of frames, through every chunking of the stream that matters: whole,
// one byte per read, and chunks that cut headers in half.
TEST(DatagramConn, ReadReturnsExactlyOneDatagramPerCall) {
  const std::string big = pattern(65507, 1), mid = pattern(20000, 2), small = pattern(200, 3);
  std::string wire = frame("") + frame("hello") + frame(small) + frame("after-short") +
                     frame(big) + frame(mid) + frame("x") + frame("");
  struct Want {
    std::size_t bufSize;
    error_code ec;
    std::string data;
  };
  // The rows follow the wire on one connection, so each also proves that the read before it
  // consumed exactly its frame: "after-short" would come out garbled if the 200 bytes had not been
  // skipped whole. Buffers of exactly 20000, 1 and 0 bytes show that a datagram may fill its
  // buffer to the end.
  const std::vector<Want> wants = {
      {64, {}, ""},
      {64, {}, "hello"},
      {100, kShortBuffer, ""},  // 200 bytes into 100: consumed, not delivered
      {64, {}, "after-short"},
      {65535, {}, big},
      {20000, {}, mid},
      {1, {}, "x"},
      {0, {}, ""},
      {64, asio::error::eof, ""},
  };
  // The first value is the largest size_t and so sets no practical limit.
  for (std::size_t chunk : {std::size_t(-1), std::size_t{1}, std::size_t{3}, std::size_t{16385}}) {
    SCOPED_TRACE("read size " + std::to_string(chunk));
    asio::io_context io;
    Pipe p(io);
    p.nearStream().read_size(chunk);
    p.nearStream().append(wire);
    p.nearStream().close_remote();
    DatagramConn d(p.near);
    run(io, [&]() -> asio::awaitable<void> {
      std::vector<char> buf(65535);
      for (const auto& w : wants) {
        IoResult r = co_await d.read_some(asio::buffer(buf.data(), w.bufSize));
        EXPECT_EQ(r.ec, w.ec) << r.ec.message();
        // A failed row expects empty data, which also requires its count to be 0.
        EXPECT_EQ(std::string(buf.data(), r.n), w.data);
      }
    });
  }
}

TEST(DatagramConn, ReadLimitsAndBrokenFrames) {
  struct Case {
    const char* name;
    std::string wire;
    error_code want;
    std::size_t n;
  };
  // The bare 65535 header is followed by the end of the stream and must still give the oversized
  // error, not eof: the length is judged before any payload is awaited. An end inside a frame
  // reads as eof with a count of 0, even when 3 of 10 payload bytes had come.
  const Case cases[] = {
      {"header 65507", frame(std::string(65507, 'a')), {}, 65507},
      {"header 65508", bytes({0xff, 0xe4}) + std::string(100, 'a'), kOversized, 0},
      {"header 65535", bytes({0xff, 0xff}), kOversized, 0},
      {"end before the header", "", asio::error::eof, 0},
      {"end inside the header", bytes({0}), asio::error::eof, 0},
      {"end inside the payload", bytes({0, 10}) + "abc", asio::error::eof, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pipe p(io);
    p.nearStream().append(c.wire);
    p.nearStream().close_remote();
    DatagramConn d(p.near);
    run(io, [&]() -> asio::awaitable<void> {
      std::vector<char> buf(65535);
      IoResult r = co_await d.read_some(asio::buffer(buf));
      EXPECT_EQ(r.ec, c.want) << r.ec.message();
      EXPECT_EQ(r.n, c.n);
    });
  }
}

TEST(DatagramConn, ShortBufferFailureWhileSkippingIsTheStreamFailure) {
  asio::io_context io;
  Pipe p(io);
  // The header promises 200 bytes but 50 follow, and the buffer holds 100. Skipping the datagram
  // meets the end of the stream, so eof replaces the short-buffer error.
  p.nearStream().append(bytes({0, 200}) + std::string(50, 'a'));
  p.nearStream().close_remote();
  DatagramConn d(p.near);
  run(io, [&]() -> asio::awaitable<void> {
    char buf[100];
    IoResult r = co_await d.read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::eof);
  });
}

TEST(DatagramConn, RoundTripOverLoopbackTcp) {
  asio::io_context io;
  auto [a, b] = tcpPair(io);
  DatagramConn da(a), db(b);
  std::vector<std::string> sent;
  for (std::size_t n : {0, 1, 2, 1400, 65507, 0, 3, 40000, 17})
    sent.push_back(pattern(n, static_cast<int>(sent.size())));
  run(io, [&]() -> asio::awaitable<void> {
    // The writer needs a coroutine of its own: the frames come to over 100 KB, and writing them
    // all before the first read could stall once the socket buffers are full.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (const auto& s : sent) {
        IoResult r = co_await da.write_some(asio::buffer(s));
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.n, s.size());
      }
    }, asio::detached);
    std::vector<char> buf(65535);
    for (const auto& s : sent) {
      IoResult r = co_await db.read_some(asio::buffer(buf));
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(std::string(buf.data(), r.n), s);
    }
    da.close();
    db.close();
  });
}

// Two readers (and two writers) at once on one strand take turns: every call still moves
// exactly one whole frame, even over a stream that moves one byte per call.
TEST(DatagramConn, ConcurrentReadersAndWritersTakeTurns) {
  asio::io_context io;
  Pipe p(io);
  // One byte per call splits every frame over many calls, which gives the other task chances to
  // cut in halfway.
  p.nearStream().write_size(1);
  p.far->stream().read_size(1);
  DatagramConn writer(p.near), reader(p.far);
  const int perTask = 20;
  std::vector<std::string> got;
  run(io, [&]() -> asio::awaitable<void> {
    for (char tag : {'a', 'b'}) {
      // The tag is copied because the coroutine outlives this turn of the loop; the objects
      // captured by reference outlive the run.
      asio::co_spawn(io, [&, tag]() -> asio::awaitable<void> {
        for (int i = 0; i < perTask; ++i) {
          std::string s(static_cast<std::size_t>(i + 1), tag);
          IoResult r = co_await writer.write_some(asio::buffer(s));
          EXPECT_FALSE(r.ec);
        }
      }, asio::detached);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < perTask; ++i) {
          char buf[64];
          IoResult r = co_await reader.read_some(asio::buffer(buf));
          EXPECT_FALSE(r.ec);
          got.emplace_back(buf, r.n);
        }
      }, asio::detached);
    }
    // Makes this lambda a coroutine, as nothing else in its own body does. The checks below need
    // all four detached tasks to have ended when run returns.
    co_return;
  });
  ASSERT_EQ(got.size(), 2u * perTask);
  std::map<char, std::vector<std::size_t>> sizes;
  for (const auto& s : got) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s, std::string(s.size(), s[0]));  // never a mix of two frames
    sizes[s[0]].push_back(s.size());
  }
  for (char tag : {'a', 'b'}) {
    ASSERT_EQ(sizes[tag].size(), static_cast<std::size_t>(perTask));
    // Each writer's sizes must appear as 1 to 20 in order. Frames of the two tags may alternate,
    // but neither the writers' turns nor the readers' may reorder those of one task.
    for (int i = 0; i < perTask; ++i) EXPECT_EQ(sizes[tag][i], static_cast<std::size_t>(i + 1));
  }
}

TEST(DatagramConn, CloseDeadlinesAndAddressAreTheStreams) {
  auto s = std::make_shared<ScriptedConn>();
  DatagramConn d(s);
  auto t = Clock::now() + std::chrono::seconds(3);
  d.set_read_deadline(t);
  EXPECT_EQ(s->readDeadline, t);
  // One second apart from the read deadline, so that swapping the two would show.
  d.set_write_deadline(t + std::chrono::seconds(1));
  EXPECT_EQ(s->writeDeadline, t + std::chrono::seconds(1));
  d.set_deadline(kNoDeadline);
  EXPECT_EQ(s->readDeadline, kNoDeadline);
  EXPECT_EQ(s->writeDeadline, kNoDeadline);
  EXPECT_EQ(d.remote_address(), "scripted");
  d.close();
  EXPECT_TRUE(s->closed);
}

}  // namespace
}  // namespace tw::tunnel
