/*
 * Checks the frame header codec and the session settings by value alone, with no session or
 * connection running. Headers go through encode() and are compared as hex text with the expected
 * wire bytes, then come back through decode(). The settings tests pin the numbers of a default
 * Config and of muxConfig(), then break one setting at a time and compare what verify_config()
 * reports.
 */
#include "mux/frame.hpp"

#include <gtest/gtest.h>

#include "mux/config.hpp"
#include "mux/error.hpp"

namespace tw::mux {
namespace {

using namespace std::chrono_literals;

// The space goes in before every byte but the first, so the result has no trailing blank and can
// be compared directly with the wire strings below.
std::string hex(const HeaderBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(MuxFrame, HeadersEncodeToTheWireExamples) {
  struct Case {
    Header h;
    const char* wire;
  } cases[] = {
      {{FrameType::window_update, flag::ack, 5, 0}, "00 01 00 02 00 00 00 05 00 00 00 00"},
      {{FrameType::window_update, flag::fin, 5, 0}, "00 01 00 04 00 00 00 05 00 00 00 00"},
      {{FrameType::window_update, 0, 5, 131072}, "00 01 00 00 00 00 00 05 00 02 00 00"},
      {{FrameType::data, 0, 5, 3}, "00 00 00 00 00 00 00 05 00 00 00 03"},
      {{FrameType::ping, flag::syn, 0, 0}, "00 02 00 01 00 00 00 00 00 00 00 00"},
      {{FrameType::go_away, 0, 0, go_away_code::protocol_error},
       "00 03 00 00 00 00 00 00 00 00 00 01"},
      {{FrameType::window_update, flag::rst, 0xfedcba98, 0x01020304},
       "00 01 00 08 fe dc ba 98 01 02 03 04"},
  };
  for (const auto& c : cases) {
    const HeaderBytes b = encode(c.h);
    EXPECT_EQ(hex(b), c.wire);
    // Decoding the same bytes must give back the whole header, so a field that encode() and
    // decode() place differently shows up here.
    EXPECT_EQ(decode(b.data()), c.h) << c.wire;
  }
}

// decode() does not validate: it hands over values it has no name for, and rejecting them is left
// to its caller. Multi-byte fields are big-endian, so the flag bytes ff f0 read as 0xfff0.
TEST(MuxFrame, DecodeKeepsUnknownVersionTypeAndFlags) {
  const std::uint8_t raw[12] = {7, 9, 0xff, 0xf0, 0, 0, 0, 1, 0, 0, 0, 2};
  const Header h = decode(raw);
  EXPECT_EQ(h.version, 7);
  EXPECT_EQ(h.type, 9);
  EXPECT_EQ(h.flags, 0xfff0);
  EXPECT_EQ(h.stream_id, 1u);
  EXPECT_EQ(h.length, 2u);
}

TEST(MuxConfig, DefaultsAndTheGatewaySettings) {
  const Config d;
  EXPECT_EQ(d.accept_backlog, 256);
  EXPECT_TRUE(d.enable_keep_alive);
  EXPECT_EQ(d.keep_alive_interval, 30s);
  EXPECT_EQ(d.connection_write_timeout, 10s);
  EXPECT_EQ(d.max_stream_window, 262144u);
  EXPECT_EQ(d.max_session_buffer, 64u << 20);
  EXPECT_EQ(d.stream_open_timeout, 75s);
  EXPECT_EQ(d.stream_close_timeout, 300s);
  EXPECT_TRUE(d.log_output);

  const Config g = muxConfig();
  EXPECT_EQ(g.accept_backlog, 256);
  EXPECT_TRUE(g.enable_keep_alive);
  EXPECT_EQ(g.keep_alive_interval, 15s);
  EXPECT_EQ(g.connection_write_timeout, 10s);
  EXPECT_EQ(g.max_stream_window, 262144u);
  EXPECT_EQ(g.max_session_buffer, 64u << 20);
  EXPECT_EQ(g.stream_open_timeout, 5s);
  EXPECT_EQ(g.stream_close_timeout, 5s);
  ASSERT_TRUE(g.log_output);
  // verify_config() returns an error code, so false means the settings were accepted.
  EXPECT_FALSE(verify_config(g));
  EXPECT_FALSE(verify_config(d));
}

TEST(MuxConfig, StartUpChecks) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Config&);
    error want;
  } cases[] = {
      {"zero backlog", [](Config& c) { c.accept_backlog = 0; }, error::invalid_accept_backlog},
      {"negative backlog", [](Config& c) { c.accept_backlog = -1; }, error::invalid_accept_backlog},
      {"zero keep-alive interval", [](Config& c) { c.keep_alive_interval = 0s; },
       error::invalid_keep_alive_interval},
      {"window below 262144", [](Config& c) { c.max_stream_window = 262143; },
       error::invalid_max_stream_window},
      {"session buffer below the stream window",
       [](Config& c) { c.max_session_buffer = c.max_stream_window - 1; },
       error::invalid_max_session_buffer},
      {"no room for closing streams", [](Config& c) { c.max_closing_streams = 0; },
       error::invalid_max_closing_streams},
      {"no log destination", [](Config& c) { c.log_output = nullptr; }, error::missing_log_output},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh, valid settings, so the one change is the only possible cause of
    // the error.
    Config cfg = muxConfig();
    c.change(cfg);
    EXPECT_EQ(verify_config(cfg), make_error_code(c.want)) << c.name;
  }
  Config big = muxConfig();
  // 1048576 is above the 262144 minimum and still below the 64 MiB session buffer, so a larger
  // window passes without touching the buffer.
  big.max_stream_window = 1 << 20;
  big.enable_keep_alive = false;
  EXPECT_FALSE(verify_config(big));
}

}  // namespace
}  // namespace tw::mux
