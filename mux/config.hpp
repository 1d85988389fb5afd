// Settings of a multiplexed connection. Every fixed time limit is a field here so that tests
// can shrink it; the gateway always runs with muxConfig().
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

namespace tw::mux {

using Duration = std::chrono::steady_clock::duration;
class ManualClock;

struct Config {
  // Streams opened by the peer and not yet accepted.
  int accept_backlog = 256;
  bool enable_keep_alive = true;
  // Pause before each keep-alive ping.
  Duration keep_alive_interval = std::chrono::seconds(30);
  // Limit for getting one frame written; also the wait for a ping reply.
  Duration connection_write_timeout = std::chrono::seconds(10);
  std::uint32_t max_stream_window = 262144;
  // A stream whose reader keeps up (every credit finds its buffer empty) doubles its window
  // with each credit, up to this, so that a fast peer is not held back by the time its credit
  // takes to come back. At or below max_stream_window: windows never grow.
  std::uint32_t max_grown_stream_window = 262144;
  // What the windows of a session's streams may have grown by, together. Bounds the memory a
  // reader that stops keeping up may leave held.
  std::size_t max_window_growth = 0;
  // Received payload that all streams of a session may hold together; a data frame that
  // would take the total above it resets its stream.
  std::size_t max_session_buffer = 64 * 1024 * 1024;
  // Wait for the peer's acknowledgement of a stream that this side opens.
  Duration stream_open_timeout = std::chrono::seconds(75);
  // Wait for the peer's FIN after a local close before the stream is reset; <= 0 disables.
  Duration stream_close_timeout = std::chrono::seconds(300);
  // Streams closed by this side that may wait for the peer's FIN at once; past it the one
  // that has waited longest is reset at once. Bounds what a peer that never answers a close
  // can make this side keep.
  std::size_t max_closing_streams = 4096;
  // Destination of diagnostic lines; must be set.
  std::function<void(std::string_view)> log_output = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  // Receives an exception that escaped one of the session's own tasks (the receive loop, the
  // writer, the keep-alive and the short queueing tasks), after the session has begun to shut
  // down because of it. Empty: the shutdown alone, with a diagnostic line.
  std::function<void(std::exception_ptr)> on_task_failure;
  // Tests only: time that moves when the test says so. Null: the steady clock.
  std::shared_ptr<ManualClock> clock;
};

// The settings of every tunnel: short keep-alive and stream time-outs, and no diagnostics.
Config muxConfig();

// The start-up checks of a settings record.
boost::system::error_code verify_config(const Config& c);

}  // namespace tw::mux
