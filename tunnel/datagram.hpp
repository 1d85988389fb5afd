// Whole datagrams over a byte stream: each one is a frame of a 2-byte big-endian length
// (0..65507) and that many payload bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "base/conn.hpp"

namespace tw::tunnel {

// One holder at a time among the coroutines of one strand; waiters get the turn in the
// order they asked, handed over directly on release. Not for use across threads.
class Turn {
 public:
  class Held {
   public:
    explicit Held(Turn& t) : t_(&t) {}
    Held(Held&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (t_) t_->release();
    }

   private:
    Turn* t_;
  };

  // The turn at once if it is free; otherwise nothing, and the caller awaits acquire().
  std::optional<Held> try_acquire() {
    if (busy_) return std::nullopt;
    busy_ = true;
    return std::optional<Held>(std::in_place, *this);
  }
  // Waits for the turn. The wait itself is not cancellable: the holder's I/O ends when the
  // connection is closed, and the turn then passes on.
  boost::asio::awaitable<Held> acquire();

 private:
  void release();

  bool busy_ = false;
  std::size_t waiters_ = 0;
  // Made on first contention only; a message on it hands the turn to one waiter.
  std::optional<boost::asio::experimental::channel<void(boost::system::error_code)>> handoff_;
};

// A Conn over another Conn (a multiplexed stream) that reads and writes one datagram frame
// per call. One read consumes exactly one frame and one write sends exactly one; concurrent
// readers (and concurrent writers) take turns, while a reader and a writer run side by side.
// close, deadlines and remote_address are the wrapped stream's.
class DatagramConn final : public Conn {
 public:
  explicit DatagramConn(std::shared_ptr<Conn> stream) : stream_(std::move(stream)) {}

  // One datagram into the front of buf. A datagram longer than buf is consumed whole and
  // fails with the short-buffer error, leaving the stream in step. A header over 65507 fails
  // with "oversized tunnel datagram"; the stream is then out of step. After any other
  // failure the buffer's contents are unusable.
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override;

  // buf as one datagram frame (the length and the payload as two writes); the count is
  // payload bytes only. Over 65507 bytes fails with "oversized tunnel datagram" and writes
  // nothing.
  boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buf) override;

  // Bytes of the next frame are already read ahead: a read can start without the stream.
  bool has_readahead() const { return rpos_ < rend_; }

  void close() override { stream_->close(); }
  void set_read_deadline(TimePoint t) override { stream_->set_read_deadline(t); }
  void set_write_deadline(TimePoint t) override { stream_->set_write_deadline(t); }
  std::string remote_address() const override { return stream_->remote_address(); }

  const std::shared_ptr<Conn>& stream() const { return stream_; }

 private:
  // Read-ahead: one stream read often brings the header, the payload and the next frames.
  static constexpr std::size_t kReadAhead = 16 * 1024;

  boost::asio::awaitable<boost::system::error_code> fill();
  boost::asio::awaitable<boost::system::error_code> take(unsigned char* dst, std::size_t n);

  std::shared_ptr<Conn> stream_;
  Turn reader_;
  Turn writer_;
  std::unique_ptr<unsigned char[]> rbuf_;  // made on the first read
  std::size_t rpos_ = 0;                   // unread bytes are rbuf_[rpos_, rend_)
  std::size_t rend_ = 0;
};

}  // namespace tw::tunnel
