/*
 * Exercises the tunnel's message layer from both ends: encoding records to JSON, framing them
 * behind a two-byte length, reading them back, and the write loop beneath. Write tests send
 * through a scripted connection that records each call and can fail on cue, while read tests use
 * an in-memory pipe or loopback TCP and also check what remains in the stream after a message. The
 * decode tables pin down which JSON bodies are accepted and what the record then holds. Each test
 * builds its own connections, and its own event loop where it needs one, so no state passes
 * between tests.
 */
#include "tunnel/message.hpp"

#include <boost/json/error.hpp>

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "tunnel/tests/test_util.hpp"

namespace tw::tunnel {
namespace {

using namespace testing;
using boost::system::error_code;
const error_code kInvalid = errc::invalid_tunnel_message;

// Builds the expected wire form independently of the code under test: the body length as two
// bytes, high byte first, then the body. An 11-byte body gets 00 0b in front. The length keeps
// only 16 bits, so the body must be shorter than 65536 bytes.
std::string frame(std::string_view body) {
  std::string f;
  f.push_back(static_cast<char>(body.size() >> 8));
  f.push_back(static_cast<char>(body.size() & 0xff));
  f += body;
  return f;
}

TEST(Message, GatewayAckIsTheFixed13BytesInTwoWrites) {
  asio::io_context io;
  ScriptedConn c;
  run(io, [&]() -> asio::awaitable<void> {
    // Checks inside these coroutines use EXPECT_ because a fatal ASSERT_ expands to a plain
    // return, which a coroutine may not contain.
    error_code ec = co_await message(c, Ack{true});
    EXPECT_FALSE(ec);
  });
  EXPECT_EQ(c.written, bytes({0x00, 0x0b, 0x7b, 0x22, 0x6f, 0x6b, 0x22, 0x3a, 0x74, 0x72, 0x75,
                              0x65, 0x7d}));
  // The length and the body are separate complete writes; no deadline is touched.
  EXPECT_EQ(c.writes, (std::vector<std::string>{bytes({0, 11}), "{\"ok\":true}"}));
  EXPECT_EQ(c.events, (std::vector<std::string>{"write", "write"}));
}

TEST(Message, RecordsEncodeCompactlyInFieldOrder) {
  EXPECT_EQ(encode(Open{7, "tcp"}), "{\"mapping_id\":7,\"protocol\":\"tcp\"}");
  EXPECT_EQ(frame(encode(Open{7, "tcp"})).size(), 2u + 33u);
  EXPECT_EQ(encode(Open{-5, "udp"}), "{\"mapping_id\":-5,\"protocol\":\"udp\"}");
  EXPECT_EQ(encode(Ack{false}), "{\"ok\":false}");
  EXPECT_EQ(encode(Hello{"gw-1", "s3cr\"t\\\n<"}),
            "{\"gateway_id\":\"gw-1\",\"token\":\"s3cr\\\"t\\\\\\n\\u003c\"}");
  // What the relay reads back is what the gateway meant.
  Hello h;
  EXPECT_FALSE(decode(encode(Hello{"gw-\xc3\xa9", "tok\"en"}), h));
  EXPECT_EQ(h.GatewayID, "gw-\xc3\xa9");
  EXPECT_EQ(h.Token, "tok\"en");
}

TEST(Message, BodyLimitOnWrite) {
  // {"gateway_id":"","token":"..."} is 28 bytes around the token.
  for (std::size_t bodySize : {std::size_t{4096}, std::size_t{4097}}) {
    asio::io_context io;
    ScriptedConn c;
    // The letter 'a' needs no escaping, so each one adds exactly one byte: 4068 of them make a
    // body of 4096, the largest accepted, and 4069 make 4097.
    Hello h{"", std::string(bodySize - 28, 'a')};
    ASSERT_EQ(encode(h).size(), bodySize);
    run(io, [&]() -> asio::awaitable<void> {
      error_code ec = co_await message(c, h);
      if (bodySize <= 4096) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(c.written, frame(encode(h)));
        EXPECT_EQ(c.written.size(), 4098u);
      } else {
        EXPECT_EQ(ec, kInvalid);
        EXPECT_EQ(ec.message(), "invalid tunnel message");
        // An oversized body must be refused before the length goes out; otherwise the reader would
        // take whatever follows on the stream for the announced body.
        EXPECT_TRUE(c.writes.empty());
      }
    });
  }
}

TEST(Message, AFailedLengthWriteSkipsTheBody) {
  asio::io_context io;
  ScriptedConn c;
  // One byte of the two-byte length gets through, the high byte 0 of length 11, and then the write
  // fails. The caller must see that same error.
  c.writeBudget = 1;
  c.writeFailure = asio::error::broken_pipe;
  run(io, [&]() -> asio::awaitable<void> {
    error_code ec = co_await message(c, Ack{true});
    EXPECT_EQ(ec, asio::error::broken_pipe);
  });
  EXPECT_EQ(c.written, bytes({0}));
}

// What readMessage returns for a given byte stream, and what it leaves in the stream.
TEST(ReadMessage, FramingOverAnInMemoryStream) {
  const std::string ok = "{\"ok\":true}";
  // JSON allows whitespace after the value, so padding with spaces reaches the 4096-byte limit
  // while the body still decodes to true.
  const std::string big = ok + std::string(4096 - ok.size(), ' ');
  struct Case {
    const char* name;
    std::string input;
    bool endInput;  // the far end closes after the input
    error_code want;
    bool wantOK;
    std::string left;  // what the next reader gets
  };
  // A bad length is refused once its two bytes are read, so the bytes behind it stay in the
  // stream: 10 01 announces 4097, and all 4097 are left. A body that is not JSON has been consumed
  // in full by the time it fails, so only the "x" after it remains.
  const Case cases[] = {
      {"whole frame", frame(ok) + "payload", false, {}, true, "payload"},
      {"length 0", bytes({0, 0}) + "{}", false, kInvalid, false, "{}"},
      {"body of 4096", frame(big) + "x", false, {}, true, "x"},
      {"length 4097", bytes({0x10, 0x01}) + big + " ", false, kInvalid, false, big + " "},
      {"length 65535", bytes({0xff, 0xff}) + "{}", false, kInvalid, false, "{}"},
      {"end before the length", "", true, asio::error::eof, false, ""},
      {"end after one length byte", bytes({0}), true, asio::error::eof, false, ""},
      {"end inside the body", frame(ok).substr(0, 6), true, asio::error::eof, false, ""},
      {"body is not JSON", frame("{ok}") + "x", false, boost::json::error::syntax, false, "x"},
  };
  // The first value is the largest size_t and so sets no practical cap; the second hands out one
  // byte per read, so that both the length and the body arrive in pieces.
  for (std::size_t readSize : {std::size_t(-1), std::size_t{1}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (readSize == 1 ? " (1-byte reads)" : ""));
      asio::io_context io;
      Pipe p(io);
      p.nearStream().read_size(readSize);
      run(io, [&]() -> asio::awaitable<void> {
        // The whole input is written before the reader starts, so the pipe has to hold up to 4099
        // bytes without anyone draining it.
        co_await writeAll(*p.far, asio::buffer(c.input));
        if (c.endInput) p.far->close();
        Ack a;
        error_code ec = co_await readMessage(*p.near, a);
        // For malformed JSON only the error category is compared, so the parser may report any
        // code of its own.
        if (c.want == boost::json::error::syntax) {
          EXPECT_EQ(ec.category(), c.want.category());
        } else {
          EXPECT_EQ(ec, c.want) << ec.message();
        }
        EXPECT_EQ(a.OK, c.wantOK);
        if (!c.left.empty()) {
          std::string rest(c.left.size(), '\0');
          // Had readMessage read past the end of its frame, these bytes would be missing or
          // shifted here.
          error_code rc = co_await readFull(*p.near, asio::buffer(rest));
          EXPECT_FALSE(rc);
          EXPECT_EQ(rest, c.left);
        }
      });
    }
  }
}

TEST(ReadMessage, RoundTripOverLoopbackTcp) {
  asio::io_context io;
  auto [a, b] = tcpPair(io);
  run(io, [&]() -> asio::awaitable<void> {
    error_code ec = co_await message(*a, Open{7, "udp"});
    EXPECT_FALSE(ec);
    // Both messages are sent before the first read, so they may arrive together; the second
    // decodes only if the first read stops at its frame's end.
    ec = co_await message(*a, Ack{true});
    EXPECT_FALSE(ec);
    Open o;
    ec = co_await readMessage(*b, o);
    EXPECT_FALSE(ec);
    EXPECT_EQ(o.MappingID, 7);
    EXPECT_EQ(o.Protocol, "udp");
    Ack k;
    ec = co_await readMessage(*b, k);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(k.OK);
    a->close();
    b->close();
  });
}

TEST(Decode, AckBodies) {
  struct Case {
    std::string body;
    bool ok;      // decodes
    bool wantOK;  // the field afterwards
  };
  // Names match in any case, unknown members are skipped, and the last of several duplicates wins.
  // A wrongly typed value fails the body even when a valid duplicate follows. A body of null or {}
  // succeeds and leaves the default.
  const Case cases[] = {
      {R"({"ok":true})", true, true},
      {R"( {"ok" : true} )", true, true},
      {"\t\r\n{\"ok\":true}\n", true, true},
      {R"({"OK":true})", true, true},
      {R"({"Ok":true,"extra":[1,{"ok":false}],"n":1.5})", true, true},
      {R"({"ok":false})", true, false},
      {R"({})", true, false},
      {R"(null)", true, false},
      {R"({"ok":null})", true, false},
      {R"({"ok":true,"ok":false})", true, false},
      {R"({"ok":false,"OK":true})", true, true},
      {R"({"ok":true,"ok":null})", true, true},  // a later null leaves the earlier value
      {R"({"ok":true,"OK":false,"ok":true})", true, true},
      {R"({"ok":"true"})", false, false},
      {R"({"ok":1})", false, false},
      {R"({"ok":{}})", false, false},
      {R"({"ok":[]})", false, false},
      {R"({"ok":"x","ok":true})", false, false},
      {R"({"ok":true}{"ok":true})", false, true},
      {R"({"ok":true} x)", false, true},
      {R"([{"ok":true}])", false, false},
      {R"("ok")", false, false},
      {R"(true)", false, false},
      {R"(1)", false, false},
      {R"({"ok":true)", false, true},
      {R"({"ok":true,})", false, true},
      {R"({"ok":tru})", false, false},
      {R"(/*c*/{"ok":true})", false, false},
      {"", false, false},
      {"  ", false, false},
  };
  for (const auto& c : cases) {
    Ack a;
    error_code ec = decode(c.body, a);
    EXPECT_EQ(!ec, c.ok) << c.body << ": " << ec.message();
    // The field counts only after a successful decode. Parsing may have stored a value before the
    // error turned up, as in {"ok":true} x, so callers must look at the error first.
    if (c.ok) {
      EXPECT_EQ(a.OK, c.wantOK) << c.body;
    }
  }
}

TEST(Decode, OpenBodies) {
  struct Case {
    std::string body;
    bool ok;
    std::int64_t id;
    std::string protocol;
  };
  // The id must be written as an integer that fits 64 signed bits: 9223372036854775807 passes and
  // one more fails. 7.0 and 1e3 are refused too, although their values are whole. Missing or null
  // members keep 0 and the empty string.
  const Case cases[] = {
      {R"({"mapping_id":7,"protocol":"tcp"})", true, 7, "tcp"},
      {R"({"protocol":"udp","mapping_id":7})", true, 7, "udp"},
      {R"({"MAPPING_ID":7,"Protocol":"TCP"})", true, 7, "TCP"},
      {R"({"mapping_id":-5})", true, -5, ""},
      {R"({"mapping_id":-0})", true, 0, ""},
      {R"({"mapping_id":9223372036854775807})", true, INT64_MAX, ""},
      {R"({"mapping_id":-9223372036854775808})", true, INT64_MIN, ""},
      {R"({"mapping_id":null,"protocol":null})", true, 0, ""},
      {R"({"protocol":"t\u0063p","protocol":"udp"})", true, 0, "udp"},
      {R"({"protocol":"a\"b\\c\u00e9"})", true, 0, "a\"b\\c\xc3\xa9"},
      {R"({"mapping_id":9223372036854775808})", false, 0, ""},
      {R"({"mapping_id":18446744073709551616})", false, 0, ""},
      {R"({"mapping_id":7.0})", false, 0, ""},
      {R"({"mapping_id":1e3})", false, 0, ""},
      {R"({"mapping_id":"7"})", false, 0, ""},
      {R"({"mapping_id":true})", false, 0, ""},
      {R"({"mapping_id":[7]})", false, 0, ""},
      {R"({"protocol":7})", false, 0, ""},
      {R"({"protocol":false})", false, 0, ""},
      {R"({"protocol":{"x":1}})", false, 0, ""},
  };
  for (const auto& c : cases) {
    Open o;
    error_code ec = decode(c.body, o);
    EXPECT_EQ(!ec, c.ok) << c.body << ": " << ec.message();
    if (c.ok) {
      EXPECT_EQ(o.MappingID, c.id) << c.body;
      EXPECT_EQ(o.Protocol, c.protocol) << c.body;
    }
  }
}

TEST(Decode, LongStringsAndKeysSplitAcrossParserBuffers) {
  std::string proto(3000, 'p');
  Open o;
  // The value and the unknown key are long enough to reach the decoder in several pieces, which
  // have to be joined. At 4020 bytes the body would still fit in one message.
  EXPECT_FALSE(decode("{\"protocol\":\"" + proto + "\",\"" + std::string(1000, 'k') + "\":1}", o));
  EXPECT_EQ(o.Protocol, proto);
}

TEST(WriteAll, LoopsOverPartialWritesAndStopsOnAZeroWrite) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    ScriptedConn one;
    one.writeLimit = 1;
    IoResult r = co_await writeAll(one, asio::buffer("hello", 5));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 5u);
    EXPECT_EQ(one.writes.size(), 5u);
    EXPECT_EQ(one.written, "hello");

    ScriptedConn stuck;
    // Three bytes go out and then no progress is made. Without treating a zero write as an error,
    // the loop would never end.
    stuck.writeBudget = 3;  // then writes return 0 without an error
    r = co_await writeAll(stuck, asio::buffer("hello", 5));
    EXPECT_EQ(r.ec, make_error_code(errc::short_write));
    EXPECT_EQ(r.n, 3u);

    ScriptedConn failing;
    failing.writeLimit = 2;
    failing.writeBudget = 3;
    failing.writeFailure = asio::error::connection_reset;
    // The count covers what was accepted before the failure, here 3 of 5 bytes, so a caller can
    // account for partial delivery.
    r = co_await writeAll(failing, asio::buffer("hello", 5));
    EXPECT_EQ(r.ec, asio::error::connection_reset);
    EXPECT_EQ(r.n, 3u);

    ScriptedConn untouched;
    r = co_await writeAll(untouched, asio::const_buffer());
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 0u);
    // An empty buffer succeeds without a single call on the connection.
    EXPECT_TRUE(untouched.events.empty());
  });
}

TEST(WriteAll, ShortWritesOverAnInMemoryStream) {
  asio::io_context io;
  Pipe p(io);
  p.nearStream().write_size(3);
  std::string data(1000, 'x');
  run(io, [&]() -> asio::awaitable<void> {
    IoResult r = co_await writeAll(*p.near, asio::buffer(data));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, data.size());
    std::string got(data.size(), '\0');
    error_code ec = co_await readFull(*p.far, asio::buffer(got));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, data);
  });
  // Rounds up: 1000 bytes at 3 per write take 333 full writes and one of a single byte, 334 in
  // all.
  EXPECT_EQ(p.nearStream().nwrite(), (data.size() + 2) / 3);
}

}  // namespace
}  // namespace tw::tunnel
