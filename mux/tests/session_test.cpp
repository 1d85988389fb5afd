// Byte-exact behaviour of a server-role session against a scripted peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors.hpp"
#include "mux/tests/harness.hpp"

namespace tw::mux::testing {
namespace {

const error_code kEof = asio::error::eof;
const error_code kTimedOut = make_error_code(tw::errc::timed_out);

TEST(MuxSession, StartingSendsNothingAndAcceptAcknowledges) {
  Peer p;
  EXPECT_EQ(p.take(), "");
  p.send(syn(5));
  EXPECT_EQ(p.take(), "") << "nothing goes out before accept";
  auto st = p.accept();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->id(), 5u);
  EXPECT_EQ(hex(p.take()), "00 01 00 02 00 00 00 05 00 00 00 00");

  auto w = p.write_to(st, "abc");
  ASSERT_TRUE(*w);
  EXPECT_FALSE((*w)->ec);
  EXPECT_EQ((*w)->n, 3u);
  EXPECT_EQ(hex(p.take()), "00 00 00 00 00 00 00 05 00 00 00 03 61 62 63");

  st->close();
  EXPECT_EQ(hex(p.take()), "00 01 00 04 00 00 00 05 00 00 00 00");
  EXPECT_EQ(st->remote_address(), "pipe");
}

TEST(MuxSession, AnyIdThatIsNotLiveOpensAStream) {
  Peer p;
  for (std::uint32_t id : {0u, 2u, 7u, 0xffffffffu}) {
    p.send(syn(id));
    auto st = p.accept();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->id(), id);
    EXPECT_EQ(hex(p.take()), hex(ack(id)));
  }
  EXPECT_EQ(p.session().stream_count(), 4u);
}

TEST(MuxSession, AcceptHandsStreamsOutInSynOrder) {
  Peer p;
  p.send(syn(9) + syn(3) + syn(11));
  for (std::uint32_t id : {9u, 3u, 11u}) {
    auto st = p.accept();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->id(), id);
  }
  EXPECT_EQ(hex(p.take()), hex(ack(9) + ack(3) + ack(11)));
}

TEST(MuxSession, SynWithPayloadIsReadAfterAccept) {
  Peer p;
  const std::string payload(100, 'x');
  p.send(data(3, payload, flag::syn));
  auto st = p.accept();
  ASSERT_TRUE(st);
  EXPECT_EQ(hex(p.take()), hex(ack(3))) << "the acknowledgement still has length 0";
  auto r = p.read_from(st, 1000);
  ASSERT_TRUE(*r);
  EXPECT_FALSE((*r)->r.ec);
  EXPECT_EQ((*r)->bytes, payload);
  EXPECT_EQ(p.take(), "") << "100 bytes read earn no credit yet";
}

TEST(MuxSession, SynOnAWindowUpdateAddsItsLengthToTheSendWindow) {
  Peer p;
  p.send(syn(1, 1000));
  auto st = p.accept();
  p.take();
  auto w = p.write_to(st, std::string(300000, 'a'));
  EXPECT_FALSE(*w) << "waits for window after one window's worth";
  std::string out = p.take();
  ASSERT_EQ(out.size(), kHeaderSize + 263144);
  EXPECT_EQ(hex(out.substr(0, kHeaderSize)), hex(frame({FrameType::data, 0, 1, 263144})));
  p.send(credit(1, 50000));
  out = p.take();
  ASSERT_TRUE(*w);
  EXPECT_FALSE((*w)->ec);
  EXPECT_EQ((*w)->n, 300000u);
  EXPECT_EQ(hex(out.substr(0, kHeaderSize)), hex(frame({FrameType::data, 0, 1, 36856})));
  EXPECT_EQ(out.size(), kHeaderSize + 36856);
}

TEST(MuxSession, FullAcceptQueueResetsOnlyTheNewStream) {
  Peer p;
  std::string syns;
  for (std::uint32_t id = 1; id <= 256; ++id) syns += syn(id);
  p.send(syns);
  EXPECT_EQ(p.take(), "");
  // The 257th carries a payload, which is read and dropped.
  p.send(data(1001, "dropped", flag::syn) + ping(flag::syn, 4));
  EXPECT_EQ(hex(p.take()), hex(rst(1001) + ping(flag::ack, 4)));
  EXPECT_FALSE(p.session().is_closed());
  EXPECT_EQ(p.session().stream_count(), 256u);
  // The refused id is not live: later frames for it are ignored.
  p.send(data(1001, "more") + fin(1001));
  EXPECT_EQ(p.take(), "");
  for (std::uint32_t id = 1; id <= 256; ++id) {
    auto st = p.accept();
    ASSERT_TRUE(st);
    ASSERT_EQ(st->id(), id);
  }
  EXPECT_EQ(p.take().size(), 256 * kHeaderSize);
  // Room again.
  p.send(syn(1001));
  auto st = p.accept();
  ASSERT_TRUE(st);
  EXPECT_EQ(hex(p.take()), hex(ack(1001)));
}

TEST(MuxSession, PeerMaySendAWholeWindowWithoutCreditButNotOneByteMore) {
  Peer p;
  auto st = p.open_and_accept(3);
  const std::string chunk(65536, 'w');
  p.send(data(3, chunk) + data(3, chunk) + data(3, chunk) + data(3, chunk));
  EXPECT_FALSE(p.session().is_closed());
  EXPECT_EQ(p.take(), "");
  p.send(data(3, "x"));
  EXPECT_EQ(hex(p.take()), hex(go_away(1)));
  EXPECT_TRUE(p.session().is_closed());
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::receive_window_exceeded));
  // The buffered bytes stay readable, then end of stream.
  std::size_t total = 0;
  for (;;) {
    auto r = p.read_from(st, 100000);
    ASSERT_TRUE(*r);
    if ((*r)->r.ec) {
      EXPECT_EQ((*r)->r.ec, kEof);
      break;
    }
    total += (*r)->r.n;
  }
  EXPECT_EQ(total, 262144u);
}

TEST(MuxSession, CreditGoesBackOnlyInStepsOfHalfAWindow) {
  Peer p;
  auto st = p.open_and_accept(5);
  p.send(data(5, std::string(200000, 'c')));
  // Reads of 50000: no credit at 50000 or 100000; the read that reaches 150000 sends it all.
  for (int i = 0; i < 2; ++i) {
    auto r = p.read_from(st, 50000);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->r.n, 50000u);
    EXPECT_EQ(p.take(), "");
  }
  auto r = p.read_from(st, 50000);
  ASSERT_TRUE(*r);
  EXPECT_EQ(hex(p.take()), hex(credit(5, 150000)));
  r = p.read_from(st, 100000);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.n, 50000u);
  EXPECT_EQ(p.take(), "");
  // The peer may now send 262144 - 50000 bytes; the full window again after its credit.
  p.send(data(5, std::string(212144, 'd')));
  EXPECT_FALSE(p.session().is_closed());
  r = p.read_from(st, 300000);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.n, 212144u);
  EXPECT_EQ(hex(p.take()), hex(credit(5, 262144)));
}

// Where the settings allow it, a stream whose reader takes everything doubles its window with
// each credit, up to the largest window and within the session's growth allowance; a reader
// that leaves bytes behind gets plain credit; a finished stream gives its growth back.
TEST(MuxSession, WindowsGrowWhileTheirReaderKeepsUp) {
  Config cfg = test_config();
  cfg.max_grown_stream_window = 1 << 20;
  cfg.max_window_growth = 1 << 20;  // stream 1's 768 KiB, and one step of 256 KiB
  Peer p(cfg);
  auto one = p.open_and_accept(1);
  auto three = p.open_and_accept(3);
  const auto send_and_read_all = [&](std::shared_ptr<Stream> st, std::uint32_t id, std::size_t n) {
    p.send(data(id, std::string(n, 'g')));
    ASSERT_FALSE(p.session().is_closed()) << "the peer kept within the window it was given";
    auto r = p.read_from(st, n);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->r.n, n);
  };
  // Stream 1 grows 256 KiB -> 512 KiB -> 1 MiB, and no further.
  send_and_read_all(one, 1, 262144);
  EXPECT_EQ(hex(p.take()), hex(credit(1, 524288)));
  send_and_read_all(one, 1, 524288);
  EXPECT_EQ(hex(p.take()), hex(credit(1, 1 << 20)));
  send_and_read_all(one, 1, 1 << 20);
  EXPECT_EQ(hex(p.take()), hex(credit(1, 1 << 20)));
  // Stream 3 has what is left of the allowance: 256 KiB more.
  send_and_read_all(three, 3, 262144);
  EXPECT_EQ(hex(p.take()), hex(credit(3, 524288)));
  send_and_read_all(three, 3, 524288);
  EXPECT_EQ(hex(p.take()), hex(credit(3, 524288)));

  // A reader that leaves bytes behind is not keeping up: its credit is what it read.
  auto five = p.open_and_accept(5);
  p.send(data(5, std::string(262144, 's')));
  auto r = p.read_from(five, 200000);
  ASSERT_TRUE(*r);
  EXPECT_EQ(hex(p.take()), hex(credit(5, 200000)));

  // Once stream 1 is finished and gone, its growth is free for the others again.
  p.send(fin(1));
  one->close();
  one.reset();
  p.take();
  send_and_read_all(three, 3, 524288);
  EXPECT_EQ(hex(p.take()), hex(credit(3, 1 << 20)));
}

TEST(MuxSession, ReadReturnsWhatIsBufferedWithoutWaitingToFillTheBuffer) {
  Peer p;
  auto st = p.open_and_accept(1);
  auto r = p.read_from(st, 100);
  EXPECT_FALSE(*r);
  p.send(data(1, "hello"));
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->bytes, "hello");
}

// A reader that waits on an empty stream takes arriving payload into its own buffer, as much
// as fits; the rest stays buffered, in order. Every byte read earns its credit: the peer sends
// more than a window in all and never overruns it.
TEST(MuxSession, AWaitingReaderGetsPayloadInOrderAndCreditsIt) {
  Peer p;
  auto st = p.open_and_accept(1);
  std::string sent, got;
  for (int round = 0; round < 12; ++round) {
    auto r = p.read_from(st, 20000);
    EXPECT_FALSE(*r);
    std::string payload(30000 + round * 1000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>('a' + (i * 31 + round) % 26);
    sent += payload;
    p.send(data(1, payload));
    ASSERT_TRUE(*r);
    got += (*r)->bytes;
    while (got.size() < sent.size()) {
      auto more = p.read_from(st, 65536);
      ASSERT_TRUE(*more);
      ASSERT_FALSE((*more)->r.ec);
      got += (*more)->bytes;
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(p.session().is_closed());
  std::uint64_t credited = 0;
  const std::string out = p.take();
  for (std::size_t i = 0; i + kHeaderSize <= out.size(); i += kHeaderSize) {
    const Header h = decode(reinterpret_cast<const std::uint8_t*>(out.data() + i));
    EXPECT_EQ(h.type, static_cast<std::uint8_t>(FrameType::window_update));
    credited += h.length;
  }
  EXPECT_LE(credited, sent.size());
  EXPECT_LT(sent.size() - credited, 131072u);
}

// A reader that asks again as soon as it has its bytes keeps taking whole frames into its own
// buffer, even when the next frames are already waiting on the connection: nothing is copied
// through the stream's buffer. A reader that does not come back gets its frames buffered.
TEST(MuxSession, AReaderThatAsksAgainAtOnceTakesEveryFrameDirectly) {
  Peer p;
  auto st = p.open_and_accept(1);
  // Frames big enough to be worth the wait, all on the connection before the first is taken.
  constexpr int kFrames = 6;
  constexpr std::size_t kLen = 5000;
  std::string sent;
  for (int i = 0; i < kFrames; ++i) sent += std::string(kLen, static_cast<char>('a' + i));
  std::vector<std::size_t> buffered_before_read;
  std::string got;
  auto done = p.go([](std::shared_ptr<Stream> st, Session* s, std::size_t want, std::string* got,
                      std::vector<std::size_t>* buffered) -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    while (got->size() < want) {
      buffered->push_back(s->buffered_bytes());
      IoResult r = co_await st->read_some(asio::buffer(buf));
      if (r.ec) co_return;
      got->append(buf.data(), r.n);
    }
  }(st, &p.session(), sent.size(), &got, &buffered_before_read));
  std::string frames;
  for (int i = 0; i < kFrames; ++i)
    frames += data(1, std::string_view(sent).substr(i * kLen, kLen));
  p.send(frames);
  ASSERT_TRUE(*done);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(buffered_before_read, std::vector<std::size_t>(kFrames, 0));

  // Nobody reads now: the same frames wait in the stream's buffer, whole.
  p.send(frames);
  EXPECT_EQ(p.session().buffered_bytes(), kFrames * kLen);
  EXPECT_FALSE(p.session().is_closed());
}

TEST(MuxSession, ManyFramesBufferedAheadOfTheReaderComeBackInOrder) {
  Peer p;
  auto st = p.open_and_accept(1);
  // More frames than the buffer keeps pieces for, of every size, before and between reads.
  std::string sent, got;
  auto send_frames = [&](int from, int to) {
    std::string frames;
    for (int i = from; i < to; ++i) {
      std::string payload(1 + (i * 7919) % 9000, static_cast<char>('a' + i % 26));
      sent += payload;
      frames += data(1, payload);
    }
    p.send(frames);
  };
  send_frames(0, 20);
  for (std::size_t want : {1u, 5000u, 100000u}) {
    auto r = p.read_from(st, want);
    ASSERT_TRUE(*r);
    got += (*r)->bytes;
  }
  send_frames(20, 30);
  while (got.size() < sent.size()) {
    auto r = p.read_from(st, 3333);
    ASSERT_TRUE(*r);
    ASSERT_FALSE((*r)->r.ec);
    got += (*r)->bytes;
  }
  EXPECT_EQ(got, sent);
}

// Each row: frames the peer sends after accepting stream 1, the expected read and write.
TEST(MuxSession, StateTableForReadAndWrite) {
  struct Case {
    const char* name;
    std::string peer;      // sent by the peer after accept
    bool close_locally;    // this side closes first
    std::string read;      // bytes the first read yields
    error_code read_then;  // the error of the read after that
    error_code write;      // the result of a write
  } cases[] = {
      {"established", data(1, "ab"), false, "ab", {}, {}},
      {"remote close by empty data with FIN",
       data(1, "ab") + data(1, "", flag::fin),
       false,
       "ab",
       kEof,
       {}},
      {"remote close by window update FIN", fin(1), false, "", kEof, {}},
      {"local close", data(1, "ab"), true, "ab", kEof, error::stream_closed},
      {"local close, nothing buffered", "", true, "", kEof, error::stream_closed},
      {"fully closed", fin(1), true, "", kEof, error::stream_closed},
      {"reset with bytes buffered", data(1, "ab") + rst(1), false, "", error::stream_reset,
       error::stream_reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto st = p.open_and_accept(1);
    p.send(c.peer);
    if (c.close_locally) st->close();
    p.take();
    if (!c.read.empty()) {
      auto r = p.read_from(st, 100);
      ASSERT_TRUE(*r);
      EXPECT_FALSE((*r)->r.ec);
      EXPECT_EQ((*r)->bytes, c.read);
    }
    if (c.read_then) {
      auto r = p.read_from(st, 100);
      ASSERT_TRUE(*r) << "a read in this state does not block";
      EXPECT_EQ((*r)->r.ec, c.read_then);
      EXPECT_EQ((*r)->r.n, 0u);
    }
    auto w = p.write_to(st, "xyz");
    ASSERT_TRUE(*w);
    EXPECT_EQ((*w)->ec, c.write);
    EXPECT_EQ(p.take(), c.write ? "" : data(1, "xyz"));
  }
}

// Waiting for readability ends exactly where a read would stop waiting, and takes nothing:
// what arrived is still there for the read that follows, and no credit has gone back.
TEST(MuxSession, WaitReadableEndsWhereAReadWouldAndTakesNothing) {
  struct Case {
    const char* name;
    std::string peer;  // sent by the peer while the wait runs
    bool close_locally;
    bool deadline;  // a read deadline passes while the wait runs
    error_code want;
    std::string then_read;  // what a read returns afterwards
  } cases[] = {
      {"payload", data(1, "ab"), false, false, {}, "ab"},
      {"payload with FIN", data(1, "ab", flag::fin), false, false, {}, "ab"},
      {"FIN", fin(1), false, false, kEof, ""},
      {"reset", rst(1), false, false, error::stream_reset, ""},
      {"local close", "", true, false, kEof, ""},
      {"deadline", "", false, true, kTimedOut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto st = p.open_and_accept(1);
    if (c.deadline) st->set_read_deadline(p.now() + 20ms);
    auto w = p.go(st->wait_readable());
    p.advance(10ms);
    EXPECT_FALSE(*w) << "nothing to read yet";
    p.send(c.peer);
    if (c.close_locally) st->close();
    p.advance(c.deadline ? 10ms : 0ms);
    ASSERT_TRUE(*w);
    EXPECT_EQ(**w, c.want);
    p.take();
    if (c.then_read.empty()) continue;
    // Ready at once while bytes are buffered.
    w = p.go(st->wait_readable());
    ASSERT_TRUE(*w);
    EXPECT_FALSE(**w);
    EXPECT_EQ(p.take(), "");
    auto r = p.read_from(st, 100);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->bytes, c.then_read);
  }

  // A read that waits without a buffer ends the same way; it takes a buffer only for bytes,
  // whether they arrive while it waits or were there before it started.
  struct Source final : Stream::BufferSource {
    std::string buf = std::string(100, '\0');
    int taken = 0;
    asio::mutable_buffer take() override {
      ++taken;
      return asio::buffer(buf);
    }
  };
  for (const auto& c : cases) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (before ? ", sent before the read" : ""));
      if (before && (c.peer.empty() || c.deadline)) continue;
      Peer p;
      auto st = p.open_and_accept(1);
      if (before) p.send(c.peer);
      if (c.deadline) st->set_read_deadline(p.now() + 20ms);
      Source source;
      auto r = p.go([](std::shared_ptr<Stream> st, Source& src) -> asio::awaitable<IoResult> {
        co_return co_await st->read_some(src);
      }(st, source));
      p.advance(10ms);
      if (!before) {
        EXPECT_FALSE(*r) << "nothing to read yet";
        p.send(c.peer);
        if (c.close_locally) st->close();
        p.advance(c.deadline ? 10ms : 0ms);
      }
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->ec, c.then_read.empty() ? c.want : error_code{});
      EXPECT_EQ(source.buf.substr(0, (*r)->n), c.then_read);
      EXPECT_EQ(source.taken, c.then_read.empty() ? 0 : 1);
    }
  }
}

TEST(MuxSession, StreamsAreFinishedAsTheStateTableSays) {
  struct Case {
    const char* name;
    std::string before_close;  // from the peer
    bool close;
    std::string after_close;  // from the peer
    std::size_t live;         // streams in the table at the end
    std::string sent;         // by the session, after the acknowledgement
  } cases[] = {
      {"established", "", false, "", 1, ""},
      {"local close", "", true, "", 1, fin(1)},
      {"local close then FIN", "", true, fin(1), 0, fin(1)},
      {"FIN then close", fin(1), true, "", 0, fin(1)},
      {"remote close only", fin(1), false, "", 1, ""},
      {"RST", rst(1), false, "", 0, ""},
      {"RST after local close", "", true, rst(1), 0, fin(1)},
      {"RST after FIN", fin(1), false, rst(1), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto st = p.open_and_accept(1);
    p.send(c.before_close);
    if (c.close) st->close();
    p.send(c.after_close);
    EXPECT_EQ(p.session().stream_count(), c.live);
    EXPECT_EQ(hex(p.take()), hex(c.sent));
    EXPECT_FALSE(p.session().is_closed());
  }
}

// Nobody reads what arrives after this side closed a stream: it is dropped, never buffered,
// and earns no credit, so the window the peer holds bounds what may still come and one byte
// more is a protocol error, as on any stream. Bytes from before the close stay readable, and
// reading them credits them alone.
TEST(MuxSession, PayloadForAStreamClosedHereIsDroppedWithoutCredit) {
  struct Case {
    const char* name;
    std::string before_close;  // from the peer
    std::string after_close;   // from the peer
    std::string read;          // what reads yield before the end of stream
    std::string sent;          // after the half-close frame, reads included
    bool overrun;
  } cases[] = {
      {"bytes from before the close stay readable", data(1, "ab"), data(1, "cd"), "ab", "", false},
      {"half a window earns nothing", "", data(1, std::string(131072, 'h')), "", "", false},
      {"the rest of the window", data(1, "ab"), data(1, std::string(262142, 'w')), "ab", "", false},
      {"one byte past it", data(1, "ab"), data(1, std::string(262142, 'w')) + data(1, "x"), "",
       go_away(1), true},
      {"reading what came before credits only that", data(1, std::string(200000, 'b')),
       data(1, std::string(62144, 'a')), std::string(200000, 'b'), credit(1, 200000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto st = p.open_and_accept(1);
    p.send(c.before_close);
    st->close();
    EXPECT_EQ(hex(p.take()), hex(fin(1)));
    p.send(c.after_close);
    EXPECT_EQ(p.session().is_closed(), c.overrun);
    if (c.overrun) {
      EXPECT_EQ(hex(p.take()), hex(c.sent));
      EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::receive_window_exceeded));
      continue;
    }
    EXPECT_EQ(p.session().buffered_bytes(), c.read.size());
    std::string got;
    for (int i = 0; i < 4; ++i) {
      auto r = p.read_from(st, 1 << 20);
      ASSERT_TRUE(*r);
      got += (*r)->bytes;
      if ((*r)->r.ec) {
        EXPECT_EQ((*r)->r.ec, kEof);
        break;
      }
    }
    EXPECT_EQ(got, c.read);
    EXPECT_EQ(hex(p.take()), hex(c.sent));
    EXPECT_EQ(p.session().buffered_bytes(), 0u);
    // The peer's FIN still finishes it.
    p.send(fin(1));
    EXPECT_EQ(p.session().stream_count(), 0u);
    EXPECT_FALSE(p.session().is_closed());
  }
}

// A stream half-closed with close_write() is still read, and its reads earn credit. Once
// its reader gives up too, what it held is dropped with what still comes, none of it is
// credited, and the window bounds the rest.
TEST(MuxSession, AHalfClosedStreamCreditsWhatItReadsUntilItsReaderGivesUp) {
  Peer p;
  auto st = p.open_and_accept(1);
  st->close_write();
  EXPECT_EQ(hex(p.take()), hex(fin(1)));
  p.send(data(1, std::string(200000, 'a')));
  auto r = p.read_from(st, 1 << 20);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->bytes.size(), 200000u);
  EXPECT_EQ(hex(p.take()), hex(credit(1, 200000)));

  p.send(data(1, std::string(200000, 'b')));
  st->close();
  p.settle();
  EXPECT_EQ(p.session().buffered_bytes(), 0u);
  p.send(data(1, std::string(62144, 'c')));
  EXPECT_EQ(p.take(), "");
  EXPECT_FALSE(p.session().is_closed());
  p.send(data(1, "x"));
  EXPECT_EQ(hex(p.take()), hex(go_away(1)));
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::receive_window_exceeded));
}

// All streams together hold at most max_session_buffer bytes of received payload: the data
// frame that would take the total above it resets its stream, and the connection goes on.
TEST(MuxSession, SessionBufferBoundResetsTheStreamThatWouldExceedIt) {
  struct Case {
    const char* name;
    std::uint32_t id;
    std::string frames;  // while stream 1 holds 262144 bytes
    bool reset;
    std::size_t buffered;  // by stream id
  } cases[] = {
      {"up to the bound", 3, data(3, std::string(1000, 'a')), false, 1000},
      {"one byte over", 3, data(3, std::string(1001, 'a')), true, 0},
      {"the frame that crosses it", 3,
       data(3, std::string(600, 'a')) + data(3, std::string(401, 'b')), true, 0},
      {"a new stream's first frame", 5,
       frame({FrameType::data, flag::syn, 5, 1001}, std::string(1001, 'c')), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = test_config();
    cfg.max_session_buffer = 262144 + 1000;
    Peer p(cfg);
    auto one = p.open_and_accept(1);
    std::shared_ptr<Stream> st;
    if (c.id == 3) st = p.open_and_accept(3);
    p.send(data(1, std::string(262144, 'x')));
    p.send(c.frames);
    EXPECT_EQ(hex(p.take()), c.reset ? hex(rst(c.id)) : "");
    EXPECT_FALSE(p.session().is_closed());
    EXPECT_EQ(p.session().buffered_bytes(), 262144 + c.buffered);
    if (!st) st = p.accept();
    ASSERT_TRUE(st);
    EXPECT_EQ(p.take(), "") << "a reset stream leaves the queue without acknowledgement";
    auto r = p.read_from(st, 1 << 20);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->r.ec, c.reset ? make_error_code(error::stream_reset) : error_code{});
    EXPECT_EQ(p.session().stream_count(), c.reset ? 1u : 2u);
    // Reading frees room: the same frame is taken now.
    auto all = p.read_from(one, 1 << 20);
    ASSERT_TRUE(*all);
    EXPECT_EQ((*all)->bytes.size(), 262144u);
    EXPECT_EQ(hex(p.take()), hex(credit(1, 262144)));
    p.send(data(1, std::string(1001, 'y')));
    EXPECT_EQ(p.take(), "");
    EXPECT_EQ(p.session().buffered_bytes(), 1001u);
  }
}

TEST(MuxSession, ClosingTwiceSendsOneHalfClose) {
  Peer p;
  auto st = p.open_and_accept(7);
  st->close();
  st->close();
  EXPECT_EQ(hex(p.take()), hex(fin(7)));
}

TEST(MuxSession, CloseAfterThePeersFinFinishesAtOnceWithoutReset) {
  Config cfg = test_config();
  cfg.stream_close_timeout = 50ms;
  Peer p(cfg);
  auto st = p.open_and_accept(7);
  p.send(fin(7));
  st->close();
  EXPECT_EQ(hex(p.take()), hex(fin(7)));
  EXPECT_EQ(p.session().stream_count(), 0u);
  p.advance(120ms);
  EXPECT_EQ(p.take(), "") << "no close timer, no reset";
}

TEST(MuxSession, CloseTimeoutResetsTheStreamAndFreesItsId) {
  Config cfg = test_config();
  cfg.stream_close_timeout = 50ms;
  Peer p(cfg);
  auto st = p.open_and_accept(7);
  st->close();
  EXPECT_EQ(hex(p.take()), hex(fin(7)));
  p.advance(49ms);
  EXPECT_EQ(p.take(), "");
  EXPECT_EQ(p.session().stream_count(), 1u);
  p.advance(1ms);
  EXPECT_EQ(hex(p.take()), hex(rst(7)));
  EXPECT_EQ(p.session().stream_count(), 0u);
  auto r = p.read_from(st, 10);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.ec, kEof);
  // A late FIN is ignored, and the id may be opened again.
  p.send(fin(7));
  EXPECT_FALSE(p.session().is_closed());
  auto again = p.open_and_accept(7);
  ASSERT_TRUE(again);
  EXPECT_NE(again, st);
  p.advance(80ms);
  EXPECT_EQ(p.take(), "");
}

TEST(MuxSession, PeersFinOrRstStopsTheCloseTimer) {
  for (const std::string& answer : {fin(7), rst(7)}) {
    Config cfg = test_config();
    cfg.stream_close_timeout = 40ms;
    Peer p(cfg);
    auto st = p.open_and_accept(7);
    st->close();
    p.send(answer);
    EXPECT_EQ(hex(p.take()), hex(fin(7)));
    p.advance(80ms);
    EXPECT_EQ(p.take(), "");
  }
}

// Streams closed at different times each get the whole time-out from their own close; an
// answer takes one out of the line without moving the others' resets.
TEST(MuxSession, CloseTimeoutsOfManyStreamsRunEachFromItsOwnClose) {
  Config cfg = test_config();
  cfg.stream_close_timeout = 50ms;
  Peer p(cfg);
  auto a = p.open_and_accept(1);
  auto b = p.open_and_accept(3);
  auto c = p.open_and_accept(5);
  a->close();
  p.advance(10ms);
  b->close();
  p.advance(10ms);
  c->close();
  EXPECT_EQ(hex(p.take()), hex(fin(1) + fin(3) + fin(5)));
  p.send(fin(1));
  p.advance(39ms);  // 59 ms after the first close
  EXPECT_EQ(p.take(), "");
  p.advance(1ms);
  EXPECT_EQ(hex(p.take()), hex(rst(3)));
  p.advance(9ms);
  EXPECT_EQ(p.take(), "");
  p.advance(1ms);
  EXPECT_EQ(hex(p.take()), hex(rst(5)));
  EXPECT_EQ(p.session().stream_count(), 0u);
}

// A peer that never answers a close cannot make this side keep closed streams: past the
// bound the one that has waited longest is reset at once, and its id is free again.
TEST(MuxSession, ClosingStreamsPastTheBoundResetTheOldestAtOnce) {
  Config cfg = test_config();
  cfg.stream_close_timeout = 50ms;
  cfg.max_closing_streams = 2;
  Peer p(cfg);
  auto a = p.open_and_accept(1);
  auto b = p.open_and_accept(3);
  auto c = p.open_and_accept(5);
  a->close();
  b->close();
  EXPECT_EQ(hex(p.take()), hex(fin(1) + fin(3)));
  EXPECT_EQ(p.session().stream_count(), 3u);
  c->close();
  EXPECT_EQ(hex(p.take()), hex(rst(1) + fin(5)));
  EXPECT_EQ(p.session().stream_count(), 2u);
  p.send(fin(3));  // an answer leaves room: the next close waits its whole time-out
  auto d = p.open_and_accept(7);
  d->close();
  EXPECT_EQ(hex(p.take()), hex(fin(7)));
  p.advance(50ms);
  EXPECT_EQ(hex(p.take()), hex(rst(5) + rst(7)));
  EXPECT_EQ(p.session().stream_count(), 0u);
}

TEST(MuxSession, CloseTimeoutResetWaitsForAWriteInProgress) {
  Config cfg = test_config();
  cfg.stream_close_timeout = 30ms;
  cfg.connection_write_timeout = 10s;
  Peer p(cfg);
  auto st = p.open_and_accept(1);
  p.fault().hold_writes(true);
  auto w = p.write_to(st, "abc");  // queued behind the held connection
  st->close();
  p.advance(60ms);
  EXPECT_FALSE(*w);
  p.fault().hold_writes(false);
  EXPECT_EQ(hex(p.take()), hex(data(1, "abc") + fin(1) + rst(1)));
  ASSERT_TRUE(*w);
  EXPECT_FALSE((*w)->ec);
}

TEST(MuxSession, ProtocolErrorsSendGoAwayAndEndTheSession) {
  struct Case {
    const char* name;
    std::string frames;  // after stream 1 has been accepted
    error want;
  } cases[] = {
      {"SYN for a live id", syn(1), error::duplicate_stream},
      {"SYN for a half-closed id", fin(1) + syn(1), error::duplicate_stream},
      {"SYN for a waiting id", syn(3) + data(3, "x", flag::syn), error::duplicate_stream},
      {"second FIN", fin(1) + fin(1), error::unexpected_flag},
      {"second FIN on data", fin(1) + data(1, "", flag::fin), error::unexpected_flag},
      {"data beyond the window", data(1, std::string(262145, 'z')), error::receive_window_exceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto st = p.open_and_accept(1);
    p.send(c.frames);
    EXPECT_EQ(hex(p.take()), hex(go_away(1)));
    EXPECT_TRUE(p.session().is_closed());
    EXPECT_EQ(p.session().shutdown_reason(), make_error_code(c.want));
    auto r = p.go(p.session().accept());
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ec, make_error_code(c.want));
  }
}

TEST(MuxSession, BadVersionOrTypeEndsTheSessionSilently) {
  struct Case {
    const char* name;
    std::string header;
    error want;
  } cases[] = {
      {"version 1", std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       error::invalid_version},
      {"type 4", std::string("\x00\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       error::invalid_type},
      {"type 255", std::string("\x00\xff\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 12),
       error::invalid_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    p.send(c.header);
    EXPECT_EQ(p.take(), "");
    EXPECT_TRUE(p.session().is_closed());
    EXPECT_EQ(p.session().shutdown_reason(), make_error_code(c.want));
  }
}

TEST(MuxSession, PayloadReadFailureIsAProtocolError) {
  Peer p;
  auto st = p.open_and_accept(1);
  const std::string frame_bytes = data(1, std::string(100, 'p'));
  p.send(frame_bytes.substr(0, kHeaderSize + 10));
  p.fault().fail_reads(asio::error::connection_reset);
  p.send(frame_bytes.substr(kHeaderSize + 10));
  EXPECT_EQ(hex(p.take()), hex(go_away(1)));
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(asio::error::connection_reset));
  auto r = p.read_from(st, 1000);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.n, 10u) << "what arrived stays buffered";
}

TEST(MuxSession, ConnectionEndingInsideAPayloadKeepsWhatArrived) {
  Peer p;
  auto st = p.open_and_accept(1);
  const std::string frame_bytes = data(1, std::string(100, 'q'));
  p.send(frame_bytes.substr(0, kHeaderSize + 40));
  p.remote().close();
  p.settle();
  EXPECT_EQ(p.take(), "") << "no go-away";
  EXPECT_TRUE(p.session().is_closed());
  EXPECT_EQ(p.session().shutdown_reason(), kEof);
  auto r = p.read_from(st, 1000);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.n, 40u);
  r = p.read_from(st, 1000);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.ec, kEof);
}

TEST(MuxSession, FramesForUnknownStreamsAreDropped) {
  Peer p;
  auto st = p.open_and_accept(1);
  p.send(data(42, std::string(70000, 'u')) + credit(42, 5) + fin(42) + rst(42) +
         frame({FrameType::window_update, flag::ack | flag::fin | flag::rst, 43, 9}) +
         data(1, "next"));
  EXPECT_FALSE(p.session().is_closed());
  EXPECT_EQ(p.take(), "");
  auto r = p.read_from(st, 100);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->bytes, "next");
}

TEST(MuxSession, StreamsEndedBeforeAcceptGoOutWithoutAcknowledgement) {
  Peer p;
  p.send(data(1, "hi", flag::syn) + fin(1) + syn(3) + rst(3));
  auto a = p.accept();
  auto b = p.accept();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(p.take(), "");
  auto r = p.read_from(a, 10);
  EXPECT_EQ((*r)->bytes, "hi");
  r = p.read_from(a, 10);
  EXPECT_EQ((*r)->r.ec, kEof);
  r = p.read_from(b, 10);
  EXPECT_EQ((*r)->r.ec, make_error_code(error::stream_reset));
}

TEST(MuxSession, ReadDeadlines) {
  Peer p;
  auto st = p.open_and_accept(1);
  // Passed deadline, bytes buffered: they come back.
  p.send(data(1, "buffered"));
  st->set_read_deadline(p.now() - 1ms);
  auto r = p.read_from(st, 100);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->bytes, "buffered");
  // Nothing buffered: the time-out at once.
  r = p.read_from(st, 100);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.ec, kTimedOut);
  EXPECT_EQ((*r)->r.ec.message(), "i/o timeout");
  // A later deadline set while the read waits extends its wait.
  st->set_read_deadline(p.now() + 30ms);
  r = p.read_from(st, 100);
  p.advance(10ms);
  st->set_read_deadline(p.now() + 10s);
  p.advance(50ms);
  EXPECT_FALSE(*r);
  p.send(data(1, "late"));
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->bytes, "late");
  // An earlier one cuts it short; zero waits without limit.
  st->set_read_deadline(kNoDeadline);
  r = p.read_from(st, 100);
  p.advance(20ms);
  EXPECT_FALSE(*r);
  st->set_deadline(p.now() + 20ms);
  p.advance(19ms);
  EXPECT_FALSE(*r);
  p.advance(1ms);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->r.ec, kTimedOut);
}

TEST(MuxSession, WriteWaitsForWindowWithinItsDeadline) {
  Peer p;
  auto st = p.open_and_accept(1);
  st->set_write_deadline(p.now() + 40ms);
  auto w = p.write_to(st, std::string(262144 + 10, 'w'));
  std::string out = p.take();
  EXPECT_EQ(out.size(), kHeaderSize + 262144);
  EXPECT_EQ(hex(out.substr(0, kHeaderSize)), hex(frame({FrameType::data, 0, 1, 262144})));
  p.advance(39ms);
  EXPECT_FALSE(*w);
  p.advance(1ms);
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->ec, kTimedOut);
  EXPECT_EQ((*w)->n, 262144u);
  // With window 0 and the deadline passed, a write fails at once; credit lets it through.
  w = p.write_to(st, "x");
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->ec, kTimedOut);
  EXPECT_EQ((*w)->n, 0u);
  st->set_write_deadline(kNoDeadline);
  w = p.write_to(st, "xy");
  EXPECT_FALSE(*w);
  p.send(credit(1, 1));
  EXPECT_FALSE(*w);
  EXPECT_EQ(hex(p.take()), hex(data(1, "x")));
  p.send(credit(1, 1));
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->n, 2u);
  EXPECT_EQ(hex(p.take()), hex(data(1, "y")));
}

TEST(MuxSession, WriteDeadlineDoesNotLimitAQueuedFrame) {
  Config cfg = test_config();
  cfg.connection_write_timeout = 1s;
  Peer p(cfg);
  auto st = p.open_and_accept(1);
  p.fault().hold_writes(true);
  st->set_write_deadline(p.now() + 10ms);
  auto w = p.write_to(st, "abc");
  p.advance(50ms);
  EXPECT_FALSE(*w);
  p.fault().hold_writes(false);
  p.settle();
  ASSERT_TRUE(*w);
  EXPECT_FALSE((*w)->ec);
  EXPECT_EQ((*w)->n, 3u);
}

TEST(MuxSession, WritesOnOneStreamAreSerialised) {
  Peer p;
  auto st = p.open_and_accept(1);
  auto a = p.write_to(st, std::string(262144 + 3, 'a'));
  auto b = p.write_to(st, "bbb");
  p.take();
  EXPECT_FALSE(*a);
  EXPECT_FALSE(*b);
  p.send(credit(1, 100));
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  EXPECT_EQ(hex(p.take()), hex(data(1, "aaa") + data(1, "bbb")));
}

// write_all: each piece is a frame of its own, in order; the pieces before the last are copied
// and not waited for, so that they leave with the last in one write of the connection.
TEST(MuxSession, WriteAllQueuesThePiecesTogether) {
  Peer p;
  auto st = p.open_and_accept(1);
  std::string first = "ab", last = "cde";
  p.fault().hold_writes(true);
  const int writes_before = p.fault().writes();
  auto w = p.go(
      [](std::shared_ptr<Stream> st, std::string* a, std::string* b) -> asio::awaitable<IoResult> {
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(*a), asio::buffer(*b)};
        co_return co_await st->write_all(pieces);
      }(st, &first, &last));
  EXPECT_FALSE(*w) << "the last piece is waited for";
  first = "XX";  // the first piece's frame has its own copy by now
  p.fault().hold_writes(false);
  p.settle();
  ASSERT_TRUE(*w);
  EXPECT_FALSE((*w)->ec);
  EXPECT_EQ((*w)->n, 5u);
  EXPECT_EQ(hex(p.take()), hex(data(1, "ab") + data(1, "cde")));
  EXPECT_LE(p.fault().writes() - writes_before, 1);
}

// A connection that takes bytes at once gets a frame from its sender, before the executor's
// next turn; a frame queued for the writer before it (the FIN of a close) still goes first.
TEST(MuxSession, FramesGoStraightToAConnectionThatTakesThemInQueueOrder) {
  Peer p;
  p.fault().take_now(1 << 20);
  auto one = p.open_and_accept(1);
  auto three = p.open_and_accept(3);
  auto w = p.go([](std::shared_ptr<Stream> one,
                   std::shared_ptr<Stream> three) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::string log;
    auto write = [&](std::string_view b) -> asio::awaitable<void> {
      auto turned = std::make_shared<bool>(false);
      asio::post(ex, [turned] { *turned = true; });
      IoResult r = co_await one->write_some(asio::buffer(b));
      log += r.ec ? "failed; " : *turned ? "after a turn; " : "at once; ";
    };
    co_await write("ab");
    co_await asio::post(ex, asio::use_awaitable);
    three->close();  // on this strand: its FIN is queued before the next write
    co_await write("cde");
    co_return log;
  }(one, three));
  ASSERT_TRUE(*w);
  EXPECT_EQ(**w, "at once; at once; ");
  EXPECT_EQ(hex(p.take()), hex(data(1, "ab") + fin(3) + data(1, "cde")));
}

TEST(MuxSession, ZeroByteWriteSendsNothing) {
  Peer p;
  auto st = p.open_and_accept(1);
  auto w = p.write_to(st, "");
  ASSERT_TRUE(*w);
  EXPECT_FALSE((*w)->ec);
  EXPECT_EQ((*w)->n, 0u);
  EXPECT_EQ(p.take(), "");
}

TEST(MuxSession, BlockedWriterFailsTheWriteButStillSendsTheFrame) {
  Config cfg = test_config();
  cfg.connection_write_timeout = 40ms;
  Peer p(cfg);
  auto st = p.open_and_accept(1);
  p.fault().hold_writes(true);
  std::string payload(1000, 'k');
  auto w = p.write_to(st, payload);
  p.advance(39ms);
  EXPECT_FALSE(*w);
  p.advance(1ms);
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->ec, make_error_code(error::write_timeout));
  EXPECT_EQ((*w)->n, 0u);
  EXPECT_FALSE(p.session().is_closed());
  p.fault().hold_writes(false);
  EXPECT_EQ(hex(p.take()), hex(data(1, payload))) << "the frame kept its own copy";
}

// A sender lends its buffer to its queued frame only while it waits. One that gives up behind
// a stuck write leaves the frame a copy of its own: the frame still goes out whole after the
// sender's buffer is gone.
TEST(MuxSession, AQueuedFrameOutlivesTheSenderThatGaveUp) {
  Config cfg = test_config();
  cfg.connection_write_timeout = 40ms;
  Peer p(cfg);
  auto a = p.open_and_accept(1);
  auto b = p.open_and_accept(3);
  p.fault().hold_writes(true);
  auto first = p.write_to(a, std::string(3000, 'a'));
  p.advance(10ms);
  std::string lent(5000, 'b');
  auto second = p.go([](std::shared_ptr<Stream> st, std::string& buf) -> asio::awaitable<IoResult> {
    co_return co_await st->write_some(asio::buffer(buf));
  }(b, lent));
  p.advance(100ms);
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->ec, make_error_code(error::write_timeout));
  // The sender's buffer is its own again.
  lent.assign(5000, 'z');
  p.fault().hold_writes(false);
  EXPECT_EQ(hex(p.take()), hex(data(1, std::string(3000, 'a')) + data(3, std::string(5000, 'b'))));
}

// A close that lands while a write is under way: frames the finished write carried count as
// sent, frames still queued behind it fail.
TEST(MuxSession, CloseDuringAWriteReportsTheFramesThatWentOut) {
  Peer p;
  auto st = p.open_and_accept(1);
  auto other = p.open_and_accept(3);
  p.take();
  p.fault().land_held_writes_on_close();
  p.fault().hold_writes(true);
  auto w = p.write_to(st, std::string(1000, 'k'));
  p.advance(10ms);
  auto queued = p.write_to(other, "behind");
  p.advance(10ms);
  auto c = p.go(p.session().close());
  ASSERT_TRUE(*c);
  ASSERT_TRUE(*w);
  EXPECT_FALSE((*w)->ec);
  EXPECT_EQ((*w)->n, 1000u);
  ASSERT_TRUE(*queued);
  EXPECT_EQ((*queued)->ec, make_error_code(error::shutdown));
  EXPECT_EQ((*queued)->n, 0u);
}

// The frame of a timed-out write still goes out, so it counts against the send window: a later
// write must not overrun the peer's receive window.
TEST(MuxSession, TimedOutFrameStillCountsAgainstTheSendWindow) {
  Config cfg = test_config();
  cfg.connection_write_timeout = 30ms;
  Peer p(cfg);
  auto st = p.open_and_accept(1);
  p.fault().hold_writes(true);
  auto w = p.write_to(st, std::string(262144, 'a'));
  p.advance(60ms);
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->ec, make_error_code(error::write_timeout));
  EXPECT_EQ((*w)->n, 0u);
  p.fault().hold_writes(false);
  EXPECT_EQ(p.take().size(), kHeaderSize + 262144);
  w = p.write_to(st, "b");
  EXPECT_FALSE(*w) << "no window left";
  EXPECT_EQ(p.take(), "");
  p.send(credit(1, 1));
  ASSERT_TRUE(*w);
  EXPECT_EQ(hex(p.take()), hex(data(1, "b")));
}

TEST(MuxSession, AcceptFailsWhenItsAcknowledgementIsNotWritten) {
  Config cfg = test_config();
  cfg.connection_write_timeout = 30ms;
  Peer p(cfg);
  p.fault().hold_writes(true);
  p.send(syn(1));
  auto r = p.go(p.session().accept());
  p.advance(60ms);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->ec, make_error_code(error::write_timeout));
  EXPECT_FALSE(p.session().is_closed());
}

TEST(MuxSession, PingRequestsAreAnswered) {
  Peer p;
  p.send(ping(flag::syn, 7) + ping(flag::syn, 8, 99) + ping(flag::syn | flag::ack, 9) +
         ping(flag::ack, 1234));
  EXPECT_EQ(hex(p.take()), hex(ping(flag::ack, 7) + ping(flag::ack, 8) + ping(flag::ack, 9)));
  EXPECT_FALSE(p.session().is_closed());
}

TEST(MuxSession, PingRepliesWaitForRoomAndAreDroppedAfterTheWriteTimeout) {
  Config cfg = test_config();
  cfg.connection_write_timeout = 30ms;
  Peer p(cfg);
  p.fault().hold_writes(true);
  std::string pings;
  for (std::uint32_t i = 0; i < 100; ++i) pings += ping(flag::syn, i);
  p.send(pings);
  p.advance(80ms);
  EXPECT_FALSE(p.session().is_closed());
  p.fault().hold_writes(false);
  const std::string out = p.take();
  // The queue's worth got through, in order; the rest were dropped.
  ASSERT_GT(out.size(), 0u);
  ASSERT_LT(out.size(), 100 * kHeaderSize);
  for (std::size_t i = 0; i * kHeaderSize < out.size(); ++i)
    EXPECT_EQ(hex(out.substr(i * kHeaderSize, kHeaderSize)),
              hex(ping(flag::ack, static_cast<std::uint32_t>(i))));
}

// The ping values in a run of ping replies.
std::vector<std::uint32_t> reply_values(const std::string& out) {
  std::vector<std::uint32_t> v;
  for (std::size_t i = 0; i + kHeaderSize <= out.size(); i += kHeaderSize) {
    const Header h = decode(reinterpret_cast<const std::uint8_t*>(out.data() + i));
    EXPECT_EQ(h.type, static_cast<std::uint8_t>(FrameType::ping));
    EXPECT_EQ(h.flags, flag::ack);
    v.push_back(h.length);
  }
  EXPECT_EQ(out.size() % kHeaderSize, 0u);
  return v;
}

// A peer that sends pings and never reads gets no more than a handful of replies waiting
// beyond the full send queue, however long it keeps on: the newest, in order.
TEST(MuxSession, PingFloodKeepsFewRepliesWaiting) {
  struct Case {
    const char* name;
    int bursts;  // of 100 requests, 100 ms apart, while nothing can be written
  } cases[] = {{"one burst", 1}, {"a flood for most of the write time-out", 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = test_config();
    cfg.connection_write_timeout = 10s;
    Peer p(cfg);
    p.fault().hold_writes(true);
    std::uint32_t next = 0;
    for (int b = 0; b < c.bursts; ++b) {
      std::string pings;
      for (int k = 0; k < 100; ++k) pings += ping(flag::syn, next++);
      p.send(pings);
      p.advance(100ms);
    }
    p.fault().hold_writes(false);
    const std::vector<std::uint32_t> got = reply_values(p.take());
    EXPECT_FALSE(p.session().is_closed());
    // What filled the queue first, then the newest few.
    std::size_t queued = 0;
    while (queued < got.size() && got[queued] == queued) ++queued;
    ASSERT_GT(queued, 0u);
    const std::size_t waited = got.size() - queued;
    EXPECT_GE(waited, 1u);
    EXPECT_LE(waited, 8u);
    for (std::size_t i = 0; i < waited; ++i)
      EXPECT_EQ(got[queued + i], next - waited + i) << "reply " << queued + i;
  }
}

// Nothing can be written: the keep-alive ping cannot be queued either, and the connection
// ends when its write time-out runs out, 25 s after the start, flood or no flood.
TEST(MuxSession, KeepAliveEndsAConnectionThatCannotBeWrittenDuringAPingFlood) {
  Config cfg = muxConfig();
  Peer p(cfg);
  p.fault().hold_writes(true);
  auto closed = p.go(p.session().wait_shutdown());
  std::uint32_t next = 0;
  auto burst = [&] {
    std::string pings;
    for (int k = 0; k < 100; ++k) pings += ping(flag::syn, next++);
    p.send(pings);
  };
  for (int i = 0; i < 249; ++i) {
    burst();
    p.advance(100ms);
  }
  burst();
  p.advance(99ms);
  EXPECT_FALSE(*closed);
  p.advance(1ms);
  ASSERT_TRUE(*closed);
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::keepalive_timeout));
}

TEST(MuxSession, GoAwayCodes) {
  struct Case {
    std::uint32_t code;
    error_code want;  // none: the session goes on
  } cases[] = {
      {0, {}},
      {1, error::remote_protocol_error},
      {2, error::remote_internal_error},
      {5, error::unexpected_go_away},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Peer p;
    auto st = p.open_and_accept(1);
    p.send(frame({FrameType::go_away, flag::syn, 77, c.code}));
    EXPECT_EQ(p.take(), "") << "nothing is sent in reply";
    EXPECT_EQ(p.session().is_closed(), bool(c.want));
    if (c.want) {
      EXPECT_EQ(p.session().shutdown_reason(), c.want);
      continue;
    }
    p.send(data(1, "on") + syn(3));
    auto r = p.read_from(st, 10);
    EXPECT_EQ((*r)->bytes, "on");
    auto st3 = p.accept();
    ASSERT_TRUE(st3);
    EXPECT_EQ(st3->id(), 3u);
  }
}

// With the gateway's own limits: the first ping 15 s after the start, the end 10 s later.
TEST(MuxSession, KeepAliveEndsASilentConnection) {
  Config cfg = muxConfig();
  Peer p(cfg);
  p.advance(15s - 1ms);
  EXPECT_EQ(p.take(), "");
  p.advance(1ms);
  EXPECT_EQ(hex(p.take()), "00 02 00 01 00 00 00 00 00 00 00 00");
  auto closed = p.go(p.session().wait_shutdown());
  p.advance(10s - 1ms);
  EXPECT_FALSE(*closed);
  p.advance(1ms);
  EXPECT_TRUE(*closed);
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::keepalive_timeout));
  EXPECT_EQ(p.take(), "");
}

TEST(MuxSession, KeepAlivePingsCountUpWhileAnswered) {
  Config cfg = test_config();
  cfg.enable_keep_alive = true;
  cfg.keep_alive_interval = 20ms;
  cfg.connection_write_timeout = 40ms;
  Peer p(cfg);
  for (std::uint32_t id = 0; id < 5; ++id) {
    // Each pause starts when the previous reply arrived.
    p.advance(19ms);
    EXPECT_EQ(p.take(), "");
    p.advance(1ms);
    ASSERT_EQ(hex(p.take()), hex(ping(flag::syn, id)));
    p.advance(39ms);               // answer late, but within the time-out
    p.send(ping(flag::ack, 999));  // ignored: nobody waits for it
    p.send(ping(flag::ack, id));
  }
  EXPECT_FALSE(p.session().is_closed());
}

TEST(MuxSession, KeepAliveFailsWhenThePingCannotBeWritten) {
  Config cfg = test_config();
  cfg.enable_keep_alive = true;
  cfg.keep_alive_interval = 20ms;
  cfg.connection_write_timeout = 30ms;
  Peer p(cfg);
  p.fault().hold_writes(true);
  auto closed = p.go(p.session().wait_shutdown());
  p.advance(20ms + 30ms - 1ms);
  EXPECT_FALSE(*closed);
  p.advance(1ms);
  ASSERT_TRUE(*closed);
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::keepalive_timeout));
}

// An exception that escapes one of the session's own tasks ends the session as a broken
// connection would: every waiter wakes, close() completes, and the exception reaches the sink
// once, after the shutdown has begun.
TEST(MuxSession, ExceptionEscapingATaskEndsTheSessionAndReachesTheSink) {
  struct Case {
    const char* name;
    std::function<void(Config&)> configure;
    std::function<void(Peer&, const std::shared_ptr<Stream>&)> inject;
    std::string what;
    error reason;
  };
  const Case cases[] = {
      {"receive loop", [](Config&) {},
       [](Peer& p, const std::shared_ptr<Stream>&) {
         p.fault().throw_reads();
         p.send(ping(flag::ack, 7));
       },
       "read threw", error::task_failed},
      {"writer", [](Config&) {},
       [](Peer& p, const std::shared_ptr<Stream>& st) {
         p.fault().throw_writes();
         p.write_to(st, "x");
       },
       "write threw", error::task_failed},
      // The keep-alive task ends the session for an unanswered ping, and its diagnostic throws.
      {"keep-alive",
       [](Config& c) {
         c.enable_keep_alive = true;
         c.keep_alive_interval = 20ms;
         c.connection_write_timeout = 30ms;
         c.log_output = [](std::string_view) { throw std::runtime_error("log threw"); };
       },
       [](Peer& p, const std::shared_ptr<Stream>&) { p.advance(20ms + 30ms); }, "log threw",
       error::keepalive_timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failures = std::make_shared<std::vector<std::exception_ptr>>();
    Config cfg = test_config();
    c.configure(cfg);
    Session* session = nullptr;
    bool closed_when_told = false;
    cfg.on_task_failure = [&, failures](std::exception_ptr e) {
      failures->push_back(e);
      closed_when_told = session->is_closed();
    };
    Peer p(cfg);
    session = &p.session();
    auto st = p.open_and_accept(1);
    auto r = p.read_from(st, 10);
    auto acc = p.go(p.session().accept());
    c.inject(p, st);

    ASSERT_EQ(failures->size(), 1u);
    EXPECT_TRUE(closed_when_told);
    try {
      std::rethrow_exception(failures->front());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.what);
    }
    EXPECT_TRUE(p.session().is_closed());
    EXPECT_EQ(p.session().shutdown_reason(), make_error_code(c.reason));
    ASSERT_TRUE(*acc);
    EXPECT_TRUE((*acc)->ec);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->r.ec, kEof);
    EXPECT_EQ(p.session().stream_count(), 0u);
    auto closed = p.go(p.session().close());
    EXPECT_TRUE(*closed);
    EXPECT_EQ(failures->size(), 1u);
  }
}

// Without a sink the session still ends, and its diagnostic line says why.
TEST(MuxSession, ExceptionEscapingATaskWithoutASinkEndsTheSession) {
  auto lines = std::make_shared<std::vector<std::string>>();
  Config cfg = test_config();
  cfg.log_output = [lines](std::string_view l) { lines->emplace_back(l); };
  Peer p(cfg);
  auto st = p.open_and_accept(1);
  p.fault().throw_writes();
  auto w = p.write_to(st, "x");
  ASSERT_TRUE(*w);
  EXPECT_TRUE((*w)->ec);
  EXPECT_TRUE(p.session().is_closed());
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::task_failed));
  EXPECT_EQ(*lines, std::vector<std::string>{"[ERR] mux: session ended: session task failed"});
  auto closed = p.go(p.session().close());
  EXPECT_TRUE(*closed);
}

TEST(MuxSession, ShutdownWakesBlockedReadWriteAndAccept) {
  Peer p;
  auto st = p.open_and_accept(1);
  p.send(data(1, "left"));
  auto other = p.open_and_accept(3);
  auto w = p.write_to(other, std::string(262144 + 1, 'w'));  // waits for window
  p.take();
  auto r_other = p.read_from(other, 10);
  auto acc = p.go(p.session().accept());
  EXPECT_FALSE(*w);
  EXPECT_FALSE(*r_other);
  EXPECT_FALSE(*acc);

  auto c1 = p.go(p.session().close());
  auto c2 = p.go(p.session().close());
  ASSERT_TRUE(*c1);
  ASSERT_TRUE(*c2);
  EXPECT_TRUE(p.session().is_closed());
  EXPECT_EQ(p.session().shutdown_reason(), make_error_code(error::shutdown));
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->ec, make_error_code(error::stream_closed));
  EXPECT_EQ((*w)->n, 262144u);
  ASSERT_TRUE(*r_other);
  EXPECT_EQ((*r_other)->r.ec, kEof);
  ASSERT_TRUE(*acc);
  EXPECT_EQ((*acc)->ec, make_error_code(error::shutdown));
  // Buffered bytes, then end of stream; writes fail; close sends nothing.
  auto r = p.read_from(st, 10);
  EXPECT_EQ((*r)->bytes, "left");
  r = p.read_from(st, 10);
  EXPECT_EQ((*r)->r.ec, kEof);
  auto w2 = p.write_to(st, "x");
  EXPECT_EQ((*w2)->ec, make_error_code(error::stream_closed));
  st->close();
  st->set_deadline(p.now());
  EXPECT_EQ(p.take(), "") << "a shutdown writes nothing";
  auto c3 = p.go(p.session().close());
  EXPECT_TRUE(*c3);
}

TEST(MuxSession, PeerClosingTheConnectionEndsTheSession) {
  Peer p;
  auto st = p.open_and_accept(1);
  auto acc = p.go(p.session().accept());
  p.remote().close();
  p.settle();
  EXPECT_TRUE(p.session().is_closed());
  EXPECT_EQ(p.session().shutdown_reason(), kEof);
  ASSERT_TRUE(*acc);
  EXPECT_EQ((*acc)->ec, kEof);
  auto closed = p.go(p.session().close());
  EXPECT_TRUE(*closed);
}

TEST(MuxSession, CloseCompletesForACallerOnAnotherExecutor) {
  Peer p;
  asio::io_context other;
  std::atomic<bool> done{false};
  asio::co_spawn(other, p.session().close(), [&](std::exception_ptr) { done = true; });
  // The caller's context runs on its own thread while the session's strand runs here.
  // Real time only bounds a hang: the loop ends as soon as the close completes.
  std::thread t([&] { other.run_for(60s); });
  const auto t0 = Clock::now();
  while (!done && Clock::now() - t0 < 60s) {
    p.settle();
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(p.session().is_closed());
}

TEST(MuxSession, StartRejectsBadSettings) {
  asio::io_context io;
  Pipe a(io), b(io);
  a.connect(b);
  Config cfg = test_config();
  cfg.max_stream_window = 1000;
  auto s = Session::server(SocketConn<Pipe>::make(std::move(a)), cfg, io.get_executor());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), make_error_code(error::invalid_max_stream_window));
}

// ---- The client role, used by relays and tests ----

TEST(MuxClientSession, OpenSendsSynAndWaitsForTheAck) {
  Peer p(test_config(), Role::client);
  auto o = p.go(p.session().open());
  EXPECT_EQ(hex(p.take()), hex(syn(1)));
  EXPECT_FALSE(*o);
  p.send(ack(1));
  ASSERT_TRUE(*o);
  ASSERT_FALSE((*o)->ec);
  EXPECT_EQ((*o)->stream->id(), 1u);
  auto o2 = p.go(p.session().open());
  EXPECT_EQ(hex(p.take()), hex(syn(3)));
  p.send(rst(3));
  ASSERT_TRUE(*o2);
  EXPECT_EQ((*o2)->ec, make_error_code(error::stream_reset));
}

TEST(MuxClientSession, OpenTimesOutAndResetsTheStream) {
  Config cfg = test_config();
  cfg.stream_open_timeout = 30ms;
  Peer p(cfg, Role::client);
  auto o = p.go(p.session().open());
  EXPECT_EQ(hex(p.take()), hex(syn(1)));
  p.advance(60ms);
  ASSERT_TRUE(*o);
  EXPECT_EQ((*o)->ec, make_error_code(error::open_timeout));
  EXPECT_EQ(hex(p.take()), hex(rst(1)));
  EXPECT_EQ(p.session().stream_count(), 0u);
}

TEST(MuxServerSession, OpensEvenIds) {
  Peer p;
  auto o = p.go(p.session().open());
  EXPECT_EQ(hex(p.take()), hex(syn(2)));
  p.send(ack(2));
  ASSERT_TRUE(*o);
  EXPECT_EQ((*o)->stream->id(), 2u);
}

}  // namespace
}  // namespace tw::mux::testing
