// A multiplexed connection: many streams over one underlying connection (the relay's TLS
// connection in the gateway).
//
// Threading: a Session and all its streams live on one strand, the executor given at start,
// which must also be the executor of the underlying connection. accept(), open() and the
// streams' read_some/write_some are awaited by coroutines running on that strand. From any
// thread: shutdown(), is_closed(), shutdown_reason() once closed, close() and
// wait_shutdown() (awaitable from a coroutine on any executor), and the streams' close() and
// deadline setters.
//
// The session runs until its shutdown, which is final: a failure of the underlying
// connection, a protocol error, a go-away from the peer, a keep-alive failure, or close().
// Callers own a session through the shared pointer and close it when done; its tasks keep it
// alive until then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/conn.hpp"
#include "base/event.hpp"
#include "mux/clock.hpp"
#include "mux/config.hpp"
#include "mux/detail/buffer_pool.hpp"
#include "mux/detail/waiter.hpp"
#include "mux/error.hpp"
#include "mux/frame.hpp"
#include "mux/stream.hpp"

namespace tw::mux {

// The server role accepts the streams that the peer opens (the gateway); the client role
// opens them (a relay). Both can do both; the role fixes the ids of opened streams.
enum class Role { client, server };

struct StreamResult {
  boost::system::error_code ec;
  std::shared_ptr<Stream> stream;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Checks the settings and starts the receive loop, the writer and the keep-alive task.
  // Sends nothing.
  static boost::system::result<std::shared_ptr<Session>> start(Role role,
                                                               std::shared_ptr<tw::Conn> conn,
                                                               Config config, executor_type ex);
  static boost::system::result<std::shared_ptr<Session>> server(std::shared_ptr<tw::Conn> conn,
                                                                Config config, executor_type ex) {
    return start(Role::server, std::move(conn), std::move(config), std::move(ex));
  }
  static boost::system::result<std::shared_ptr<Session>> client(std::shared_ptr<tw::Conn> conn,
                                                                Config config, executor_type ex) {
    return start(Role::client, std::move(conn), std::move(config), std::move(ex));
  }

  struct Key {
   private:
    friend class Session;
    Key() = default;
  };
  Session(Key, Role role, std::shared_ptr<tw::Conn> conn, Config config, executor_type ex);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next stream that the peer opened, acknowledged; fails once the session shuts down.
  boost::asio::awaitable<StreamResult> accept();

  // Opens a stream (SYN) and waits for the peer's ACK, at most the stream open time-out.
  boost::asio::awaitable<StreamResult> open();

  // Opens a stream whose first payload rides in the opening frame (SYN on a data frame), and
  // returns at once without waiting for the peer's ACK: a refusal shows as a reset on the
  // first read. `first` must fit the initial window.
  boost::asio::awaitable<StreamResult> open_with(boost::asio::const_buffer first);

  // Starts the shutdown and returns at once.
  void shutdown();

  // Shuts the session down and returns when every task of the session has ended: none of
  // them touches the session's owner or the failure sink afterwards. Any number of callers,
  // on any executor.
  boost::asio::awaitable<void> close();

  // Completes once the shutdown has started, whatever started it.
  boost::asio::awaitable<void> wait_shutdown();

  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Why the session ended; meaningful once is_closed().
  boost::system::error_code shutdown_reason() const { return reason_; }

  const executor_type& get_executor() const noexcept { return ex_; }
  const Config& config() const noexcept { return cfg_; }
  Role role() const noexcept { return role_; }
  std::string remote_address() const { return conn_->remote_address(); }

  // Live streams (in the stream table). Strand only.
  std::size_t stream_count() const { return streams_.size(); }

  // Received payload held by the session's streams, bounded by max_session_buffer. Strand
  // only.
  std::size_t buffered_bytes() const { return buffered_; }

 private:
  friend class Stream;
  struct FrameWait;

  // One entry of the send queue: the frame's header and, for data, its payload. A sender that
  // waits for its frame to be written lends its own buffer; the frame takes a copy only when
  // it must outlive that wait (the sender gives up, or the connection cannot take it at once).
  struct Slot {
    HeaderBytes header{};
    detail::Buf payload;  // the frame's own copy, when it has one
    const char* data = nullptr;
    std::uint32_t length = 0;
    bool borrowed = false;      // `data` is the sender's buffer
    FrameWait* wait = nullptr;  // the sender that awaits this frame, if it still does
  };

  // How long a sender stays with its frame after queueing it.
  enum class Await {
    none,     // not at all
    handed,   // until the writer hands it to the connection, unless a write is under way
    written,  // until it is written, within the connection write time-out
  };

  struct SendResult {
    boost::system::error_code ec;
    bool queued = false;
  };

  bool running_in_strand() const;
  // Takes the next stream id and enters a stream in SYN sent for it.
  StreamResult new_stream();
  TimePoint now() const { return clock_ ? clock_->now() : Clock::now(); }

  // Sending (the writer's queue).
  bool has_room() const { return count_ + reserved_ < ring_.size(); }
  Slot& slot_at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  // Queues a frame; `wake`: wakes a parked writer for it.
  std::size_t push(const Header& h, boost::asio::const_buffer payload, bool borrow = false,
                   bool wake = true);
  // Gives a frame its own copy of a borrowed payload.
  void own(Slot& s);
  // The gather list for the first n queued frames, less what of the first went out already.
  void gather(std::size_t n);
  // Retires the frames that `written` bytes (from the head's offset on) completed; returns
  // how many.
  std::size_t retire_written(std::size_t n, std::size_t written);
  void retire_head(boost::system::error_code ec);
  // Writes what of the first n queued frames the connection takes at once, from their senders'
  // buffers, and retires the frames it completed; returns how many.
  std::size_t write_queued_now(std::size_t n);
  // Hands payload straight to a reader parked on the stream's empty buffer, as much as has
  // arrived and fits; returns the count.
  std::uint32_t deliver_direct(Stream& st, std::uint32_t len);
  void grant_room();
  void complete(Slot& s, boost::system::error_code ec);
  // The connection write time-out runs from the start of queueing, unless `queue_by` says
  // when it ends.
  // `hold`: another frame follows at once, and this one waits in the queue to leave with it.
  boost::asio::awaitable<SendResult> send_frame(const Header& h, boost::asio::const_buffer payload,
                                                detail::Waiter& w, Await await,
                                                TimePoint queue_by = kNoDeadline,
                                                bool hold = false);
  // Whether write_through may run: the writer is parked or about to run, not writing.
  bool may_write_through() const;
  // Hands what is queued to the connection as far as it takes it without waiting, from the
  // sender's own stack rather than the writer's next turn; the writer gets the rest. After one
  // such write, frames queued before the executor's next turn wait for the writer, so that a
  // burst still leaves in one write.
  void write_through();
  // Queues a frame without awaiting it; waits for room in a task of its own if need be.
  void send_detached(const Header& h);
  // Starts a task of the session that nobody awaits; an exception escaping it ends the session.
  void spawn(boost::asio::awaitable<void> task);
  void task_failed(std::exception_ptr e);
  boost::asio::awaitable<void> writer();

  // Receiving.
  boost::asio::awaitable<boost::system::error_code> recv_loop();
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t n);
  boost::asio::awaitable<boost::system::error_code> read_payload(Stream& st, std::uint32_t len);
  boost::asio::awaitable<boost::system::error_code> discard(std::uint32_t len);
  boost::asio::awaitable<boost::system::error_code> protocol_error(boost::system::error_code ec,
                                                                   detail::Waiter& w);
  boost::system::error_code apply_flags(Stream& st, std::uint16_t flags);
  void on_ping(const Header& h);
  boost::asio::awaitable<void> send_ping_replies();

  // Streams.
  void finish(Stream& st);
  // The close time-outs: every stream gets the same one, so the list is in deadline order and
  // one timer, set for its head, serves them all.
  void close_list_add(Stream& st);
  void close_list_remove(Stream& st);
  void arm_close_timer();
  void on_close_timer();
  void on_close_timeout(const std::shared_ptr<Stream>& st);
  boost::asio::awaitable<void> reset_after_write(std::shared_ptr<Stream> st);

  boost::asio::awaitable<void> keepalive();

  // While streams are live, a timer of the session is always due within a second. The reactor
  // then has an earlier deadline than every write or read limit a stream waits under, and
  // parking under one of those does not re-arm the reactor's own timer (a system call each
  // time it would become the earliest). Idle sessions do not tick.
  void start_tick();

  // Shutdown.
  void start_shutdown(boost::system::error_code reason);
  void on_recv_end(boost::system::error_code ec);
  void on_writer_end();
  void maybe_done();

  const Role role_;
  const std::shared_ptr<tw::Conn> conn_;
  const Config cfg_;
  const executor_type ex_;
  ManualClock* const clock_;  // null: the steady clock

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t next_stream_id_;
  bool ids_exhausted_ = false;

  // Accept queue: a ring of accept_backlog entries.
  std::vector<std::shared_ptr<Stream>> accept_ring_;
  std::size_t accept_head_ = 0;
  std::size_t accept_count_ = 0;
  detail::WaiterList accept_waiters_;

  // Send queue: a ring; the first inflight_ entries are being written.
  std::vector<Slot> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t inflight_ = 0;
  std::size_t head_sent_ = 0;        // bytes of the head frame that a partial write took
  std::size_t reserved_ = 0;         // slots handed to woken room waiters
  detail::WaiterList room_waiters_;  // senders waiting for a slot, in order
  std::vector<boost::asio::const_buffer> gather_;
  detail::Waiter* writer_waiter_ = nullptr;
  bool writer_idle_ = false;
  bool through_armed_ = true;  // see write_through

  Stream* close_head_ = nullptr;
  Stream* close_tail_ = nullptr;
  std::size_t closing_ = 0;                               // streams on the close list
  std::optional<boost::asio::steady_timer> close_timer_;  // made at the first local close
  TimePoint close_timer_at_ = kNoDeadline;                // what it waits for, while it waits
  std::optional<boost::asio::steady_timer> tick_timer_;
  bool ticking_ = false;

  detail::BufferPool pool_;
  std::size_t buffered_ = 0;       // in the receive buffers of all streams
  std::size_t window_growth_ = 0;  // what the streams' windows have grown by, together

  // Receive side: what was read from the connection and not yet handled.
  std::unique_ptr<char[]> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  bool bulk_ = false;  // the last frame was a large data frame
  // The connection ended inside a payload; the next header read reports it.
  boost::system::error_code pending_error_;

  // Ping replies that wait for room in the send queue, oldest first, each until its own
  // queueing time-out. One task queues them; a flood of requests makes no more of either.
  static constexpr std::size_t kPendingPingReplies = 8;
  struct PendingReply {
    std::uint32_t value = 0;
    TimePoint queue_by{};
  };
  std::array<PendingReply, kPendingPingReplies> replies_{};
  std::size_t replies_head_ = 0;
  std::size_t replies_count_ = 0;
  bool replying_ = false;  // the task that queues them runs

  // Keep-alive: one ping waits at a time.
  std::uint32_t next_ping_id_ = 0;
  std::uint32_t ping_id_ = 0;
  bool ping_waiting_ = false;
  bool ping_answered_ = false;
  detail::Waiter* keepalive_waiter_ = nullptr;

  // Shutdown.
  bool shut_ = false;
  bool recv_done_ = false;
  bool writer_done_ = false;
  int tasks_ = 0;  // started by spawn() and not yet ended
  // Frames that find the send queue full are queued by tasks of their own. Every one of them
  // follows from something the peer sent, so while too many wait, the receive loop reads
  // nothing more: a peer that sends without reading cannot make them grow without bound.
  static constexpr int kMaxTasks = 2048;
  static constexpr int kResumeTasks = 1024;
  detail::Waiter* recv_waiter_ = nullptr;  // the receive loop, while it waits for that
  boost::system::error_code reason_;
  std::atomic<bool> closed_{false};
  tw::Event shutdown_event_;
  tw::Event done_;
};

}  // namespace tw::mux
