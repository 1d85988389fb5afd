/*
 * Supplies the gateway's settings and checks a settings record for values that a session cannot
 * work with.
 */
#include "mux/config.hpp"

#include "mux/error.hpp"
#include "mux/frame.hpp"

namespace tw::mux {

Config muxConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.accept_backlog = 256;
  c.enable_keep_alive = true;
  c.keep_alive_interval = 15s;
  c.connection_write_timeout = 10s;
  c.max_stream_window = 262144;
  c.max_session_buffer = 64 * 1024 * 1024;
  c.stream_open_timeout = 5s;
  c.stream_close_timeout = 5s;
  // Discards the lines. An empty function would not do, since verify_config refuses it.
  c.log_output = [](std::string_view) {};
  return c;
}

// Returns the first failed check only.
boost::system::error_code verify_config(const Config& c) {
  if (c.accept_backlog <= 0) return error::invalid_accept_backlog;
  if (c.keep_alive_interval == Duration::zero()) return error::invalid_keep_alive_interval;
  if (c.max_stream_window < kInitialWindow) return error::invalid_max_stream_window;
  // With a smaller buffer, one stream could overrun the session's total while still within its own
  // window.
  if (c.max_session_buffer < c.max_stream_window) return error::invalid_max_session_buffer;
  if (c.max_closing_streams == 0) return error::invalid_max_closing_streams;
  if (!c.log_output) return error::missing_log_output;
  return {};
}

}  // namespace tw::mux
