// One multiplexed stream: an ordered, flow-controlled byte stream inside a Session.
//
// read_some, write_some are awaited by coroutines running on the session's executor (its
// strand). close() and the deadline setters may be called from any thread; they hop onto the
// strand. A stream object stays valid after its id is finished or the session shut down: it
// keeps its last state and its buffered bytes.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/conn.hpp"
#include "mux/detail/buffer_pool.hpp"
#include "mux/detail/recv_buffer.hpp"
#include "mux/detail/waiter.hpp"
#include "mux/frame.hpp"

namespace tw::mux {

class Session;

class Stream final : public tw::Conn, public std::enable_shared_from_this<Stream> {
 public:
  enum class State : std::uint8_t {
    syn_sent,      // opened by this side, waiting for the peer's ACK
    syn_received,  // opened by the peer, waiting in the accept queue
    established,
    local_close,   // this side sent FIN; the peer may still send
    remote_close,  // the peer sent FIN; this side may still send
    closed,        // FIN both ways, the close time-out, or the session's shutdown
    reset,         // the peer sent RST
  };

  // Streams are made by their Session only.
  struct Key {
   private:
    friend class Session;
    Key() = default;
  };
  Stream(Key, std::shared_ptr<Session> session, std::uint32_t id, State state);
  ~Stream() override;

  std::uint32_t id() const noexcept { return id_; }

  // Returns as soon as any bytes are buffered; end of stream is asio::error::eof, a passed
  // read deadline tw::errc::timed_out, a reset error::stream_reset.
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override;

  // Gives a reader's buffer only once bytes are there for it.
  class BufferSource {
   public:
    virtual boost::asio::mutable_buffer take() = 0;

   protected:
    ~BufferSource() = default;
  };

  // Like read_some, but waits without a buffer: `source` is asked for one (at most once) when
  // bytes are there to read, and payload that arrives meanwhile goes straight into it. When
  // the count is not 0 the bytes are at the start of the buffer taken; a buffer may have been
  // taken even when the count is 0.
  boost::asio::awaitable<IoResult> read_some(BufferSource& source);

  // Waits until read_some would return without waiting, and takes nothing: success once bytes
  // are buffered, otherwise the error that read_some would give. Lets a reader hold no buffer
  // while the stream is quiet.
  boost::asio::awaitable<boost::system::error_code> wait_readable();

  // Writes the whole buffer, frame by frame as the send window allows; the count is the bytes
  // in frames that were written. Writes on one stream are serialised. The write deadline
  // limits only the wait for window.
  boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buf) override;

  // Writes every buffer, in order, each in frames of its own as write_some would. Small
  // buffers before the last are queued with a copy and not waited for, so that pieces such as
  // a message's length and body leave in one write of the connection; the last buffer is
  // waited for as write_some waits. The count includes what was queued.
  boost::asio::awaitable<IoResult> write_all(
      std::span<const boost::asio::const_buffer> bufs) override;

  // Closes the stream (FIN): this side neither writes nor reads it any more, so payload that
  // still arrives is dropped, and the close time-out starts. No credit goes back for it: the
  // window the peer holds bounds what may still come. Never blocks.
  void close() override;
  // Ends only this side's writing (FIN) and keeps reading what the peer still sends, until
  // its own FIN; no close time-out, the reader's deadlines bound the wait. A later close()
  // gives up reading too. Never blocks.
  void close_write();

  // Abandons the stream (RST): reads and writes fail with reset from now on, and the reset
  // frame follows a write in progress. Nothing once fully closed or reset. Never blocks.
  void reset();

  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;

  // The underlying connection's.
  std::string remote_address() const override;

 private:
  friend class Session;
  class WriteLock;

  // write_some, which waits until the frames are written only when `wait` is set.
  boost::asio::awaitable<IoResult> write(boost::asio::const_buffer buf, bool wait);

  // The window update that the credit step owes the peer, if any; updates the window and
  // moves a stream in SYN received to established.
  std::optional<Header> take_credit(std::uint16_t flags);
  // Before a credit: a reader that has taken all `held` bytes gets a larger window, within
  // the settings' bounds.
  void grow_window(std::uint32_t held);
  std::uint32_t buffered() const { return static_cast<std::uint32_t>(recv_.size()); }
  // Nobody can read this stream any more: what it holds goes. Not while the receive loop
  // fills it.
  void drop_buffer();
  // Closed by this side, reset or finished: payload that arrives for it is not kept; what
  // it held before stays readable (but for a reset).
  bool unread() const { return (state_ == State::local_close && !reading_) || !live_; }
  void wake_all() {
    readers_.wake_all();
    writers_.wake_all();
  }
  void do_close(bool keep_reading);
  void start_close_timer();
  void stop_close_timer();
  void unlock_write();

  std::shared_ptr<Session> session_;
  const std::uint32_t id_;
  State state_;
  bool live_ = true;           // in the session's stream table
  bool write_locked_ = false;  // a write (or the close time-out's reset) runs
  bool reading_ = false;       // half-closed by close_write(): payload is still read
  std::uint32_t recv_window_ = kInitialWindow;
  // Payload that arrived and was thrown away unread: it keeps its share of the window, as
  // bytes buffered and never read would, so that no credit is ever given for it.
  std::uint32_t dropped_ = 0;
  std::uint32_t send_window_ = kInitialWindow;
  // The most this stream lets the peer have in flight or buffered: the maximum stream window,
  // or more once it has grown.
  std::uint32_t window_;
  // Filled when data arrives, given back to the session's pool when drained.
  detail::RecvBuffer recv_;
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};
  detail::WaiterList readers_;  // reads waiting for data, and open() waiting for the ACK
  // A read parked on the empty buffer, whose own buffer takes arriving payload directly.
  struct DirectRead {
    char* data;
    std::size_t size;
    std::size_t got = 0;
    BufferSource* source = nullptr;  // gives `data` when it is still null

    bool has_buffer() {
      if (!data && source) {
        boost::asio::mutable_buffer b = source->take();
        data = static_cast<char*>(b.data());
        size = b.size();
      }
      return data != nullptr && size > 0;
    }
  };
  boost::asio::awaitable<IoResult> read_into(boost::asio::mutable_buffer buf, BufferSource* source);
  DirectRead* direct_ = nullptr;
  detail::WaiterList writers_;  // a write waiting for window
  detail::WaiterList write_lock_waiters_;
  // In the session's list of streams waiting for the peer's FIN after a local close, until
  // close_at_ (kNoDeadline: not listed).
  TimePoint close_at_{};
  Stream* close_prev_ = nullptr;
  Stream* close_next_ = nullptr;
};

// Holds the stream's write lock for one write; hands it to the next writer in line, also when
// the coroutine unwinds.
class Stream::WriteLock {
 public:
  explicit WriteLock(Stream& st) : st_(st) {}
  ~WriteLock() {
    if (w_) st_.write_lock_waiters_.remove(*w_);
    if (held_ || (w_ && w_->granted)) st_.unlock_write();
  }
  bool try_lock() {
    if (st_.write_locked_) return false;
    st_.write_locked_ = true;
    held_ = true;
    return true;
  }
  boost::asio::awaitable<void> lock(detail::Waiter& w) {
    w_ = &w;
    w.granted = false;
    st_.write_lock_waiters_.push_back(w);
    while (!w.granted) co_await w.park(kNoDeadline);
    held_ = true;
  }

 private:
  Stream& st_;
  detail::Waiter* w_ = nullptr;
  bool held_ = false;
};

}  // namespace tw::mux
