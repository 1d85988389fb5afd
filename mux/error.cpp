/*
 * Gives the multiplexer's error values their category and texts. An error_code made from the enum
 * carries the number and a reference to the one Category object, which turns the number back into
 * text when a message is asked for.
 */
#include "mux/error.hpp"

#include <string>

namespace tw::mux {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarnwick.mux"; }

  std::string message(int ev) const override { return text(static_cast<error>(ev)); }

  // The caller's buffer goes unused: the texts are string literals, so the pointer stays valid and
  // nothing is allocated or can throw.
  char const* message(int ev, char*, std::size_t) const noexcept override {
    return text(static_cast<error>(ev));
  }

 private:
  // The switch has no default, so compilers that warn about unhandled enumerators can point out
  // one without a text. Numbers outside the enum, such as 0, reach the last return.
  static const char* text(error e) noexcept {
    switch (e) {
      case error::shutdown:
        return "session shutdown";
      case error::stream_closed:
        return "stream closed";
      case error::stream_reset:
        return "stream reset";
      case error::write_timeout:
        return "connection write timeout";
      case error::keepalive_timeout:
        return "keepalive timeout";
      case error::open_timeout:
        return "stream open timeout";
      case error::streams_exhausted:
        return "streams exhausted";
      case error::invalid_version:
        return "invalid protocol version";
      case error::invalid_type:
        return "invalid msg type";
      case error::duplicate_stream:
        return "duplicate stream initiated";
      case error::receive_window_exceeded:
        return "receive window exceeded";
      case error::unexpected_flag:
        return "unexpected flag";
      case error::remote_protocol_error:
        return "remote protocol error";
      case error::remote_internal_error:
        return "remote internal error";
      case error::unexpected_go_away:
        return "unexpected go away";
      case error::task_failed:
        return "session task failed";
      case error::invalid_accept_backlog:
        return "backlog must be positive";
      case error::invalid_keep_alive_interval:
        return "keep-alive interval must be positive";
      case error::invalid_max_stream_window:
        return "max stream window too small";
      case error::invalid_max_session_buffer:
        return "max session buffer below the stream window";
      case error::invalid_max_closing_streams:
        return "max closing streams must be at least 1";
      case error::missing_log_output:
        return "log output required";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& category() noexcept {
  // Must stay a single object: categories without an id of their own compare by address, so a
  // second instance would make equal error values differ. Initialisation of the local static is
  // thread-safe.
  static const Category instance;
  return instance;
}

}  // namespace tw::mux
