// tw::Conn over an Asio socket or stream (TCP socket, TLS stream, connected UDP socket, or an
// in-memory test stream), with read and write deadlines.
//
// Deadlines are lazy: one timer per direction sleeps until the earliest deadline that a
// pending operation could miss, and only when it fires is the deadline compared with the
// clock. Pushing a deadline further out (as the pumps do before every read) costs no timer
// operation. A deadline that passes cancels the pending operation, which then fails with
// tw::errc::timed_out. A connection that stays open keeps its timer waiting until the last
// deadline passes; close() cancels it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include "base/conn.hpp"
#include "base/errors.hpp"

namespace tw {

template <class Stream>
class SocketConn final : public Conn, public std::enable_shared_from_this<SocketConn<Stream>> {
 public:
  using executor_type = typename Stream::executor_type;

  explicit SocketConn(Stream s)
      : s_(std::move(s)), read_(s_.get_executor()), write_(s_.get_executor()) {}

  static std::shared_ptr<SocketConn> make(Stream s) {
    return std::make_shared<SocketConn>(std::move(s));
  }

  Stream& stream() { return s_; }
  executor_type get_executor() { return s_.get_executor(); }

  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override {
    auto self = this->shared_from_this();
    co_return co_await run(read_, [&](auto token) {
      if constexpr (kDatagram) {
        return s_.async_receive(buf, std::move(token));
      } else {
        return s_.async_read_some(buf, std::move(token));
      }
    });
  }

  boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buf) override {
    auto self = this->shared_from_this();
    co_return co_await run(write_, [&](auto token) {
      if constexpr (kDatagram) {
        return s_.async_send(buf, std::move(token));
      } else {
        return s_.async_write_some(buf, std::move(token));
      }
    });
  }

  boost::asio::awaitable<IoResult> write_all(
      std::span<const boost::asio::const_buffer> bufs) override {
    if constexpr (kDatagram) {
      co_return co_await Conn::write_all(bufs);
    } else {
      auto self = this->shared_from_this();
      // Asio's transfer_all would cut every write at 64 KiB: a 64 KiB payload and its frame
      // header would take two system calls and reach the peer split.
      auto whole = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
      };
      co_return co_await run(write_, [&](auto token) {
        return boost::asio::async_write(s_, bufs, whole, std::move(token));
      });
    }
  }

  // Plain TCP only: a TLS stream cannot take bytes without possibly waiting in the middle of
  // a record, and a datagram must not be cut.
  std::size_t write_now(std::span<const boost::asio::const_buffer> bufs) override {
    if constexpr (kPlainTcp) {
      if (closed_ || !nonblocking()) return 0;
      boost::system::error_code ec;
      const std::size_t n = s_.write_some(bufs, ec);
      return ec ? 0 : n;
    } else {
      return 0;
    }
  }

  std::size_t read_now(boost::asio::mutable_buffer buf) override {
    if constexpr (kPlainTcp) {
      if (closed_ || buf.size() == 0 || !nonblocking()) return 0;
      boost::system::error_code ec;
      const std::size_t n = s_.read_some(buf, ec);
      return ec ? 0 : n;
    } else {
      return 0;
    }
  }

  // One system call for all of them.
  std::size_t read_now_scattered(std::span<const boost::asio::mutable_buffer> bufs) override {
    if constexpr (kPlainTcp) {
      if (closed_ || boost::asio::buffer_size(bufs) == 0 || !nonblocking()) return 0;
      boost::system::error_code ec;
      const std::size_t n = s_.read_some(bufs, ec);
      return ec ? 0 : n;
    } else {
      return 0;
    }
  }

  void close() override {
    boost::asio::dispatch(s_.get_executor(),
                          [self = this->shared_from_this()] { self->do_close(); });
  }

  void set_read_deadline(TimePoint t) override { set(read_, t); }
  void set_write_deadline(TimePoint t) override { set(write_, t); }

  std::string remote_address() const override {
    if constexpr (requires { s_.lowest_layer().remote_endpoint(); }) {
      boost::system::error_code ec;
      auto ep = const_cast<Stream&>(s_).lowest_layer().remote_endpoint(ec);
      if (ec) return {};
      std::ostringstream os;
      os << ep;
      return os.str();
    } else if constexpr (requires { s_.remote_endpoint(); }) {
      boost::system::error_code ec;
      auto ep = s_.remote_endpoint(ec);
      if (ec) return {};
      std::ostringstream os;
      os << ep;
      return os.str();
    } else {
      return "pipe";
    }
  }

 private:
  static constexpr bool kPlainTcp =
      std::is_same_v<Stream, boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>>;

  // Puts the socket in non-blocking mode for the calls that must not wait; Asio's own
  // operations work the same in either mode.
  bool nonblocking() {
    if (nonblocking_) return true;
    // A socket that its owner already made non-blocking costs no system call here.
    if constexpr (requires { s_.non_blocking(); }) {
      if (s_.non_blocking()) return nonblocking_ = true;
    }
    boost::system::error_code ec;
    s_.non_blocking(true, ec);
    nonblocking_ = !ec;
    return nonblocking_;
  }

  static constexpr bool kDatagram =
      std::is_same_v<Stream,
                     boost::asio::basic_datagram_socket<boost::asio::ip::udp, executor_type>>;

  struct Direction {
    explicit Direction(executor_type ex) : timer(ex) {}
    TimePoint deadline = kNoDeadline;
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;
    bool armed = false;
    bool pending = false;
    bool timed_out = false;
  };

  template <class Initiate>
  boost::asio::awaitable<IoResult> run(Direction& d, Initiate initiate) {
    if (closed_) co_return IoResult{boost::asio::error::bad_descriptor, 0};
    if (d.deadline != kNoDeadline && Clock::now() >= d.deadline)
      co_return IoResult{errc::timed_out, 0};
    d.pending = true;
    d.timed_out = false;
    arm(d);
    auto [ec, n] = co_await initiate(boost::asio::bind_cancellation_slot(
        d.cancel.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    d.pending = false;
    if (ec && d.timed_out) ec = errc::timed_out;
    co_return IoResult{ec, n};
  }

  void set(Direction& d, TimePoint t) {
    boost::asio::dispatch(s_.get_executor(), [self = this->shared_from_this(), &d, t] {
      d.deadline = t;
      self->arm(d);
    });
  }

  // Keeps one timer wait outstanding while an operation is pending under a deadline.
  void arm(Direction& d) {
    if (!d.pending || d.deadline == kNoDeadline || closed_) return;
    if (d.armed) {
      // An earlier deadline must wake the timer sooner; a later one is handled when it fires.
      if (d.deadline < d.timer.expiry()) d.timer.expires_at(d.deadline);
      return;
    }
    d.armed = true;
    d.timer.expires_at(d.deadline);
    // A weak reference: an idle timer must not keep a finished connection alive.
    d.timer.async_wait([weak = this->weak_from_this(), &d](boost::system::error_code) {
      auto self = weak.lock();
      if (!self) return;
      d.armed = false;
      self->on_timer(d);
    });
  }

  void on_timer(Direction& d) {
    if (!d.pending || closed_) return;
    if (d.deadline != kNoDeadline && Clock::now() >= d.deadline) {
      d.timed_out = true;
      d.cancel.emit(boost::asio::cancellation_type::terminal);
      return;
    }
    arm(d);
  }

  void do_close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    if constexpr (requires { s_.lowest_layer().close(ec); }) {
      s_.lowest_layer().close(ec);
    } else if constexpr (requires { s_.close(ec); }) {
      s_.close(ec);
    } else {
      s_.close();
    }
    read_.timer.cancel();
    write_.timer.cancel();
  }

  Stream s_;
  Direction read_;
  Direction write_;
  bool closed_ = false;
  bool nonblocking_ = false;
};

}  // namespace tw
