// The one connection concept that the payload pumps and the tunnel message codec use.
// TCP and connected UDP sockets, multiplexed streams and datagram framing all provide it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace tw {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// A zero instant means "no deadline".
inline constexpr TimePoint kNoDeadline{};

struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads what is available, up to the buffer's size. Byte streams return at least one
  // byte or an error; datagram connections may return 0 bytes for an empty datagram.
  // Must be awaited on the connection's own executor.
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) = 0;

  // Writes some or all of the buffer; writeAll loops over partial writes.
  // Must be awaited on the connection's own executor.
  virtual boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buf) = 0;

  // Writes every byte of every buffer, or fails; the count says how much went out. The
  // multiplexer's writer uses it to put several frames into one write.
  virtual boost::asio::awaitable<IoResult> write_all(
      std::span<const boost::asio::const_buffer> bufs);

  // Takes what the connection accepts at once, without waiting, and keeps no reference to
  // `bufs` afterwards: the count of bytes taken, 0 when it would have to wait (or only writes
  // by waiting). An error is left for the next write to report. Never while a write is under
  // way; on the connection's own executor.
  virtual std::size_t write_now(std::span<const boost::asio::const_buffer> bufs) { return 0; }

  // Reads what has already arrived, without waiting: the count of bytes read, 0 when nothing
  // has (or the connection cannot tell). An error or the end of the stream is left for the next
  // read to report. Never while a read is under way; on the connection's own executor.
  virtual std::size_t read_now(boost::asio::mutable_buffer buf) { return 0; }

  // read_now into several buffers in turn: a later one gets bytes only once the earlier ones
  // are full. The count of bytes read over all of them.
  virtual std::size_t read_now_scattered(std::span<const boost::asio::mutable_buffer> bufs) {
    std::size_t total = 0;
    for (const auto& b : bufs) {
      const std::size_t n = read_now(b);
      total += n;
      if (n < b.size()) break;
    }
    return total;
  }

  // Idempotent; may be called from any thread. Wakes blocked reads and writes.
  virtual void close() = 0;

  // May be called from any thread; a new deadline applies to an operation already blocked.
  virtual void set_read_deadline(TimePoint t) = 0;
  virtual void set_write_deadline(TimePoint t) = 0;
  void set_deadline(TimePoint t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }

  virtual std::string remote_address() const = 0;
};

inline boost::asio::awaitable<IoResult> Conn::write_all(
    std::span<const boost::asio::const_buffer> bufs) {
  IoResult total;
  for (auto b : bufs) {
    while (b.size() > 0) {
      IoResult r = co_await write_some(b);
      total.n += r.n;
      b += r.n;
      if (r.ec) {
        total.ec = r.ec;
        co_return total;
      }
      if (r.n == 0) {
        total.ec = boost::asio::error::eof;
        co_return total;
      }
    }
  }
  co_return total;
}

}  // namespace tw
