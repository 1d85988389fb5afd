// Error values of the stream multiplexer. Callers end a stream's service on any of them; the
// distinctions serve tests and diagnostics. A passed deadline is tw::errc::timed_out and the
// end of a stream's read side is asio::error::eof, as on any other connection.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tw::mux {

enum class error {
  shutdown = 1,             // the multiplexed connection was shut down
  stream_closed,            // this side closed the stream, or the connection shut down
  stream_reset,             // the peer reset the stream
  write_timeout,            // a frame was not written within the connection write time-out
  keepalive_timeout,        // a ping was not written or answered in time
  open_timeout,             // the peer did not acknowledge a stream that this side opened
  streams_exhausted,        // no stream id left to open a stream with
  invalid_version,          // a header with a version other than 0
  invalid_type,             // a header with a type above 3
  duplicate_stream,         // a SYN for a live stream id
  receive_window_exceeded,  // a data frame longer than the receive window
  unexpected_flag,          // a second FIN on a stream
  remote_protocol_error,    // go-away with code 1 received
  remote_internal_error,    // go-away with code 2 received
  unexpected_go_away,       // go-away with any other non-zero code received
  task_failed,              // an exception escaped one of the session's own tasks
  invalid_accept_backlog,
  invalid_keep_alive_interval,
  invalid_max_stream_window,
  invalid_max_session_buffer,
  invalid_max_closing_streams,
  missing_log_output,
};

const boost::system::error_category& category() noexcept;

inline boost::system::error_code make_error_code(error e) noexcept {
  return {static_cast<int>(e), category()};
}

}  // namespace tw::mux

template <>
struct boost::system::is_error_code_enum<tw::mux::error> : std::true_type {};
