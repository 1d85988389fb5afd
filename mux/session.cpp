#include "mux/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <string>

namespace tw::mux {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Frames waiting for the writer, the batch being written included.
constexpr std::size_t kSendQueueDepth = 64;
// What one read of the underlying connection may bring in.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// A payload remainder this large is read straight into the stream's receive buffer.
constexpr std::size_t kDirectReadMin = 4 * 1024;
// While large data frames arrive, reads past the current frame fetch only this much more, so
// that the next payload also lands in its stream's buffer rather than being copied there.
constexpr std::size_t kBulkLookahead = 1024;
// Idle buffers kept for reuse, per session.
constexpr std::size_t kPoolLimit = 4 * 1024 * 1024;

}  // namespace

// A sender parked on its queued frame. Lives in the sender's coroutine frame; its slot forgets
// it when the sender stops waiting, so the writer never touches a dead sender.
struct Session::FrameWait {
  Session* session;
  std::size_t slot;
  detail::Waiter* waiter;
  Await await;
  bool handed = false;
  bool done = false;
  error_code ec;

  ~FrameWait() {
    if (done) return;
    Slot& s = session->ring_[slot];
    if (s.wait != this) return;
    s.wait = nullptr;
    // The frame stays queued after its sender gave up: it keeps a copy of its own. A frame in
    // a write under way owns its payload already.
    session->own(s);
  }
};

boost::system::result<std::shared_ptr<Session>> Session::start(Role role,
                                                               std::shared_ptr<tw::Conn> conn,
                                                               Config config, executor_type ex) {
  if (auto ec = verify_config(config)) return ec;
  auto s = std::make_shared<Session>(Key{}, role, std::move(conn), std::move(config), ex);
  // The stream table and the send queue are torn down on every way out of these two.
  asio::co_spawn(ex, s->recv_loop(), [s](std::exception_ptr e, error_code ec) {
    if (e) s->task_failed(std::move(e));
    s->on_recv_end(e ? make_error_code(error::task_failed) : ec);
  });
  asio::co_spawn(ex, s->writer(), [s](std::exception_ptr e) {
    if (e) s->task_failed(std::move(e));
    s->on_writer_end();
  });
  if (s->cfg_.enable_keep_alive) s->spawn(s->keepalive());
  return s;
}

Session::Session(Key, Role role, std::shared_ptr<tw::Conn> conn, Config config, executor_type ex)
    : role_(role),
      conn_(std::move(conn)),
      cfg_(std::move(config)),
      ex_(std::move(ex)),
      clock_(cfg_.clock.get()),
      next_stream_id_(role == Role::client ? 1 : 2),
      accept_ring_(static_cast<std::size_t>(cfg_.accept_backlog)),
      ring_(kSendQueueDepth),
      pool_(kPoolLimit),
      rbuf_(std::make_unique_for_overwrite<char[]>(kReadBufferSize)),
      shutdown_event_(ex_),
      done_(ex_) {
  gather_.reserve(2 * kSendQueueDepth);
}

Session::~Session() {
  if (close_timer_ && clock_) clock_->disarm(*close_timer_);
}

bool Session::running_in_strand() const {
  if (auto* s = ex_.target<asio::strand<asio::io_context::executor_type>>())
    return s->running_in_this_thread();
  if (auto* s = ex_.target<asio::strand<asio::any_io_executor>>())
    return s->running_in_this_thread();
  if (auto* e = ex_.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  return true;
}

// ---- Accepting and opening streams ----

asio::awaitable<StreamResult> Session::accept() {
  assert(running_in_strand());
  auto self = shared_from_this();
  std::optional<detail::Waiter> w;
  while (!shut_ && accept_count_ == 0) {
    if (!w) w.emplace(ex_, clock_);
    detail::Listed listed(accept_waiters_, *w);
    co_await w->park(kNoDeadline);
  }
  if (shut_) co_return StreamResult{reason_, nullptr};
  std::shared_ptr<Stream> st = std::move(accept_ring_[accept_head_]);
  accept_head_ = (accept_head_ + 1) % accept_ring_.size();
  --accept_count_;
  // A stream that got FIN or RST while it waited goes out without an acknowledgement.
  if (auto h = st->take_credit(0)) {
    if (!w) w.emplace(ex_, clock_);
    SendResult r = co_await send_frame(*h, {}, *w, Await::written);
    if (r.ec) co_return StreamResult{r.ec, nullptr};
  }
  co_return StreamResult{{}, std::move(st)};
}

StreamResult Session::new_stream() {
  if (shut_) return StreamResult{reason_, nullptr};
  if (ids_exhausted_) return StreamResult{error::streams_exhausted, nullptr};
  const std::uint32_t id = next_stream_id_;
  next_stream_id_ += 2;
  if (next_stream_id_ < id) ids_exhausted_ = true;
  if (streams_.contains(id)) return StreamResult{error::duplicate_stream, nullptr};
  auto st =
      std::make_shared<Stream>(Stream::Key{}, shared_from_this(), id, Stream::State::syn_sent);
  streams_.emplace(id, st);
  start_tick();
  return StreamResult{{}, std::move(st)};
}

void Session::start_tick() {
  if (ticking_ || shut_ || clock_) return;
  ticking_ = true;
  if (!tick_timer_) tick_timer_.emplace(ex_);
  tick_timer_->expires_after(std::chrono::seconds(1));
  tick_timer_->async_wait([weak = weak_from_this()](error_code) {
    auto self = weak.lock();
    if (!self) return;
    self->ticking_ = false;
    if (!self->streams_.empty()) self->start_tick();
  });
}

asio::awaitable<StreamResult> Session::open() {
  assert(running_in_strand());
  auto self = shared_from_this();
  StreamResult made = new_stream();
  if (made.ec) co_return made;
  std::shared_ptr<Stream> st = std::move(made.stream);
  const std::uint32_t id = st->id();

  detail::Waiter w(ex_, clock_);
  SendResult r = co_await send_frame(*st->take_credit(flag::syn), {}, w, Await::written);
  if (r.ec) {
    if (st->live_) finish(*st);
    st->state_ = Stream::State::closed;
    co_return StreamResult{r.ec, nullptr};
  }
  const TimePoint deadline = now() + cfg_.stream_open_timeout;
  while (st->state_ == Stream::State::syn_sent && !shut_ && now() < deadline) {
    detail::Listed listed(st->readers_, w);
    co_await w.park(deadline);
  }
  if (shut_) co_return StreamResult{make_error_code(error::shutdown), nullptr};
  switch (st->state_) {
    case Stream::State::syn_sent:
      // Never acknowledged: give the stream up and tell the peer.
      st->state_ = Stream::State::reset;
      finish(*st);
      st->wake_all();
      send_detached(Header(FrameType::window_update, flag::rst, id, 0));
      co_return StreamResult{make_error_code(error::open_timeout), nullptr};
    case Stream::State::reset:
      co_return StreamResult{make_error_code(error::stream_reset), nullptr};
    default:
      co_return StreamResult{{}, std::move(st)};
  }
}

asio::awaitable<StreamResult> Session::open_with(asio::const_buffer first) {
  assert(running_in_strand());
  auto self = shared_from_this();
  if (first.size() == 0 || first.size() > kInitialWindow)
    co_return StreamResult{asio::error::invalid_argument, nullptr};
  StreamResult made = new_stream();
  if (made.ec) co_return made;
  std::shared_ptr<Stream> st = std::move(made.stream);
  const std::uint32_t id = st->id();

  detail::Waiter w(ex_, clock_);
  // A window larger than the initial one is announced first, in a frame of its own.
  Header syn = *st->take_credit(flag::syn);
  if (syn.length > 0) {
    SendResult r = co_await send_frame(syn, {}, w, Await::written);
    if (r.ec) {
      if (st->live_) finish(*st);
      st->state_ = Stream::State::closed;
      co_return StreamResult{r.ec, nullptr};
    }
    syn = Header(FrameType::data, 0, id, 0);
  } else {
    syn = Header(FrameType::data, flag::syn, id, 0);
  }
  syn.length = static_cast<std::uint32_t>(first.size());
  SendResult r = co_await send_frame(syn, first, w, Await::written);
  if (r.queued) st->send_window_ -= syn.length;
  if (r.ec) {
    if (st->live_) finish(*st);
    st->state_ = Stream::State::closed;
    co_return StreamResult{r.ec, nullptr};
  }
  co_return StreamResult{{}, std::move(st)};
}

// ---- The send queue and the writer ----

std::size_t Session::push(const Header& h, asio::const_buffer payload, bool borrow, bool wake) {
  const std::size_t idx = (head_ + count_) % ring_.size();
  ++count_;
  Slot& s = ring_[idx];
  s.header = encode(h);
  s.length = static_cast<std::uint32_t>(payload.size());
  s.wait = nullptr;
  s.data = static_cast<const char*>(payload.data());
  s.borrowed = s.length > 0;
  if (!borrow) own(s);
  if (wake && writer_idle_ && writer_waiter_) {
    writer_idle_ = false;
    writer_waiter_->wake();
  }
  return idx;
}

bool Session::may_write_through() const {
  // A session that carries a few conversations at a time gains the writer's turn on each
  // answer; one that carries many gains more from the writer's batches.
  constexpr std::size_t kThroughStreams = 4;
  return through_armed_ && inflight_ == 0 && writer_waiter_ != nullptr && !shut_ &&
         streams_.size() <= kThroughStreams;
}

void Session::write_through() {
  const std::size_t n = count_;
  if (n == 0) return;
  // Frames written complete their senders; the rest are handed over by the writer's turn,
  // which a close cannot overtake.
  if (write_queued_now(n) > 0) {
    // Frames queued before the executor's next turn go with the writer, in one write.
    through_armed_ = false;
    asio::post(ex_, [self = shared_from_this()] { self->through_armed_ = true; });
  }
  if (count_ > 0 && writer_idle_) {
    writer_idle_ = false;
    writer_waiter_->wake();
  }
}

std::size_t Session::write_queued_now(std::size_t n) {
  gather(n);
  const std::size_t done = retire_written(n, conn_->write_now(gather_));
  if (done > 0) grant_room();
  return done;
}

void Session::own(Slot& s) {
  if (!s.borrowed) return;
  s.payload = pool_.acquire(s.length);
  std::memcpy(s.payload.data(), s.data, s.length);
  s.data = s.payload.data();
  s.borrowed = false;
}

// Hands free slots to the senders waiting for them, first come first served.
void Session::grant_room() {
  while (has_room() && !room_waiters_.empty()) {
    detail::Waiter* w = room_waiters_.pop_front();
    w->granted = true;
    ++reserved_;
    w->wake();
  }
}

void Session::complete(Slot& s, error_code ec) {
  if (FrameWait* fw = s.wait) {
    s.wait = nullptr;
    fw->done = true;
    fw->ec = ec;
    fw->waiter->wake();
  }
}

asio::awaitable<Session::SendResult> Session::send_frame(const Header& h,
                                                         asio::const_buffer payload,
                                                         detail::Waiter& w, Await await,
                                                         TimePoint queue_by, bool hold) {
  // The connection write time-out runs from the start of queueing to the end of the write.
  const TimePoint deadline =
      queue_by != kNoDeadline ? queue_by : now() + cfg_.connection_write_timeout;
  if (shut_) co_return SendResult{error::shutdown, false};

  if (!has_room() || !room_waiters_.empty()) {
    struct RoomWait {
      Session& s;
      detail::Waiter& w;
      bool consumed = false;
      RoomWait(Session& s, detail::Waiter& w) : s(s), w(w) {
        w.granted = false;
        s.room_waiters_.push_back(w);
      }
      ~RoomWait() {
        s.room_waiters_.remove(w);
        if (w.granted && !consumed) {
          // Pass a slot we no longer want on to the next sender.
          --s.reserved_;
          s.grant_room();
        }
      }
    } room(*this, w);
    while (!w.granted && !shut_ && now() < deadline) co_await w.park(deadline);
    if (shut_) co_return SendResult{error::shutdown, false};
    if (!w.granted) co_return SendResult{error::write_timeout, false};
    room.consumed = true;
    --reserved_;
  }

  // Only a sender that stays until its frame is written can lend it its buffer; a frame that
  // goes out before this call returns needs no copy either.
  const bool through = !hold && may_write_through();
  const std::size_t slot = push(h, payload, await == Await::written || through, !through);
  if (await == Await::none) {
    if (through) {
      write_through();
      if (count_ > 0) own(ring_[slot]);  // still queued (the newest frame leaves last)
    }
    co_return SendResult{{}, true};
  }
  // Behind a write under way, the frame cannot get out ahead of a close of the connection.
  if (await == Await::handed && inflight_ != 0) co_return SendResult{{}, true};

  FrameWait fw{this, slot, &w, await, false, false, {}};
  ring_[slot].wait = &fw;
  if (through) write_through();
  for (;;) {
    if (fw.done) co_return SendResult{fw.ec, true};
    if (await == Await::handed && fw.handed) co_return SendResult{{}, true};
    // Still queued: it stays queued, with its own copy of the payload.
    if (now() >= deadline) co_return SendResult{error::write_timeout, true};
    co_await w.park(deadline);
  }
}

void Session::send_detached(const Header& h) {
  if (shut_) return;
  if (has_room() && room_waiters_.empty()) {
    push(h, {});
    return;
  }
  spawn([](std::shared_ptr<Session> self, Header h) -> asio::awaitable<void> {
    detail::Waiter w(self->ex_, self->clock_);
    co_await self->send_frame(h, {}, w, Await::none);
  }(shared_from_this(), h));
}

void Session::spawn(asio::awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(ex_, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->task_failed(std::move(e));
    --self->tasks_;
    if (self->recv_waiter_ && self->tasks_ <= kResumeTasks) self->recv_waiter_->wake();
    self->maybe_done();
  });
}

asio::awaitable<void> Session::writer() {
  auto self = shared_from_this();
  detail::Waiter w(ex_, clock_);
  writer_waiter_ = &w;
  struct Unset {
    Session* s;
    ~Unset() {
      s->writer_waiter_ = nullptr;
      s->writer_idle_ = false;
    }
  } unset{this};

  while (!shut_) {
    if (count_ == 0) {
      writer_idle_ = true;
      co_await w.park(kNoDeadline);
      writer_idle_ = false;
      continue;
    }
    // Everything queued goes out in one gathered write, frame after frame in queue order.
    const std::size_t n = count_;
    for (std::size_t i = 0; i < n; ++i) {
      if (FrameWait* fw = slot_at(i).wait) {
        fw->handed = true;
        if (fw->await == Await::handed) fw->waiter->wake();
      }
    }
    // What the connection takes at once goes straight from the senders' buffers.
    const std::size_t done = write_queued_now(n);
    if (done == n) continue;

    // The rest waits for the connection, and so must not depend on its senders' buffers.
    const std::size_t rest = n - done;
    for (std::size_t i = 0; i < rest; ++i) own(slot_at(i));
    gather(rest);
    inflight_ = rest;
    IoResult r = co_await conn_->write_all(gather_);
    inflight_ = 0;
    head_sent_ = 0;
    if (shut_) {
      // A close may land while the write is under way. Frames of a write that finished did
      // go out, and their senders must hear so: they count the bytes as sent.
      for (std::size_t i = 0; i < rest; ++i)
        complete(slot_at(i), r.ec ? make_error_code(error::shutdown) : error_code{});
      break;
    }
    for (std::size_t i = 0; i < rest; ++i) retire_head(r.ec);
    grant_room();
    if (r.ec) {
      start_shutdown(r.ec);
      break;
    }
  }
}

void Session::gather(std::size_t n) {
  gather_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const Slot& s = slot_at(i);
    std::size_t skip = i == 0 ? head_sent_ : 0;
    if (skip < kHeaderSize) gather_.emplace_back(s.header.data() + skip, kHeaderSize - skip);
    skip = skip > kHeaderSize ? skip - kHeaderSize : 0;
    if (s.length > skip) gather_.emplace_back(s.data + skip, s.length - skip);
  }
}

std::size_t Session::retire_written(std::size_t n, std::size_t written) {
  std::size_t retired = 0;
  while (retired < n) {
    const std::size_t left = kHeaderSize + slot_at(0).length - head_sent_;
    if (written < left) {
      head_sent_ += written;
      break;
    }
    written -= left;
    head_sent_ = 0;
    retire_head({});
    ++retired;
  }
  return retired;
}

void Session::retire_head(error_code ec) {
  Slot& s = ring_[head_];
  complete(s, ec);
  pool_.release(std::move(s.payload));
  s.length = 0;
  s.data = nullptr;
  s.borrowed = false;
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

// ---- The receive loop ----

asio::awaitable<error_code> Session::fill(std::size_t n) {
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  if (rend_ - rpos_ >= n) co_return error_code{};
  if (pending_error_) co_return pending_error_;
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  const std::size_t limit = bulk_ ? n + kBulkLookahead : kReadBufferSize;
  while (rend_ < n) {
    IoResult r = co_await conn_->read_some(asio::buffer(rbuf_.get() + rend_, limit - rend_));
    rend_ += r.n;
    if (r.ec) co_return r.ec;
    if (r.n == 0) co_return asio::error::eof;
  }
  co_return error_code{};
}

asio::awaitable<error_code> Session::recv_loop() {
  auto self = shared_from_this();
  detail::Waiter w(ex_, clock_);  // for the go-away and reset frames that the loop queues
  for (;;) {
    if (tasks_ > kMaxTasks) {
      struct Unset {
        Session* s;
        ~Unset() { s->recv_waiter_ = nullptr; }
      } unset{this};
      recv_waiter_ = &w;
      while (tasks_ > kResumeTasks && !shut_) co_await w.park(kNoDeadline);
    }
    if (error_code ec = co_await fill(kHeaderSize)) co_return ec;
    const Header h = decode(reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_));
    rpos_ += kHeaderSize;
    if (h.version != kVersion) co_return error::invalid_version;

    switch (static_cast<FrameType>(h.type)) {
      case FrameType::data:
      case FrameType::window_update:
        break;
      case FrameType::ping:
        on_ping(h);
        continue;
      case FrameType::go_away:
        switch (h.length) {
          case go_away_code::normal:
            continue;  // matters only to a side that opens streams
          case go_away_code::protocol_error:
            co_return error::remote_protocol_error;
          case go_away_code::internal_error:
            co_return error::remote_internal_error;
          default:
            co_return error::unexpected_go_away;
        }
      default:
        co_return error::invalid_type;
    }

    const bool is_data = h.type == static_cast<std::uint8_t>(FrameType::data);
    bulk_ = is_data && h.length >= kDirectReadMin;
    if (h.has(flag::syn)) {
      if (streams_.contains(h.stream_id))
        co_return co_await protocol_error(error::duplicate_stream, w);
      if (accept_count_ < accept_ring_.size()) {
        auto st =
            std::make_shared<Stream>(Stream::Key{}, self, h.stream_id, Stream::State::syn_received);
        streams_.emplace(h.stream_id, st);
        start_tick();
        accept_ring_[(accept_head_ + accept_count_) % accept_ring_.size()] = std::move(st);
        ++accept_count_;
        accept_waiters_.wake_all();
      } else {
        // Refuse only this stream; its frame continues below and finds no stream.
        Header rst(FrameType::window_update, flag::rst, h.stream_id, 0);
        SendResult r = co_await send_frame(rst, {}, w, Await::none);
        if (r.ec) co_return r.ec;
      }
    }

    auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) {
      if (is_data && h.length > 0) {
        if (error_code ec = co_await discard(h.length)) co_return ec;
      }
      continue;
    }
    std::shared_ptr<Stream> st = it->second;
    if (error_code ec = apply_flags(*st, h.flags)) co_return co_await protocol_error(ec, w);
    if (!is_data) {
      st->send_window_ += h.length;
      if (h.length > 0) st->writers_.wake_all();
      continue;
    }
    if (h.length == 0) continue;
    if (h.length > st->recv_window_)
      co_return co_await protocol_error(error::receive_window_exceeded, w);
    if (!st->unread() && buffered_ + h.length > cfg_.max_session_buffer) {
      // Over the session's bound: this stream gives way, the connection goes on.
      st->state_ = Stream::State::reset;
      st->drop_buffer();
      finish(*st);
      st->wake_all();
      SendResult r = co_await send_frame(
          Header(FrameType::window_update, flag::rst, h.stream_id, 0), {}, w, Await::none);
      if (r.ec) co_return r.ec;
      if (error_code ec = co_await discard(h.length)) co_return ec;
      continue;
    }
    if (error_code ec = co_await read_payload(*st, h.length))
      co_return co_await protocol_error(ec, w);
  }
}

std::uint32_t Session::deliver_direct(Stream& st, std::uint32_t len) {
  Stream::DirectRead* d = st.direct_;
  if (!d || d->got > 0 || st.buffered() > 0 || st.recv_.pinned()) return 0;
  if (!d->has_buffer()) return 0;
  const std::size_t room = std::min<std::size_t>(len, d->size);
  std::size_t n = std::min(room, rend_ - rpos_);
  std::memcpy(d->data, rbuf_.get() + rpos_, n);
  rpos_ += n;
  if (n < room && rpos_ == rend_ && !pending_error_) {
    rpos_ = rend_ = 0;
    if (room == len) {
      // The whole rest of the payload fits: the same read brings the next header (and a
      // little more) into the read buffer, where the loop would otherwise read it next.
      const std::array<asio::mutable_buffer, 2> into{
          asio::buffer(d->data + n, room - n),
          asio::buffer(rbuf_.get(), kHeaderSize + kBulkLookahead)};
      const std::size_t got = conn_->read_now_scattered(into);
      if (got > room - n) {
        rend_ = got - (room - n);
        n = room;
      } else {
        n += got;
      }
    } else {
      n += conn_->read_now(asio::buffer(d->data + n, room - n));
    }
  }
  if (n == 0) return 0;
  d->got = n;
  st.recv_window_ -= static_cast<std::uint32_t>(n);
  st.readers_.wake_all();
  return static_cast<std::uint32_t>(n);
}

asio::awaitable<error_code> Session::read_payload(Stream& st, std::uint32_t len) {
  // A stream reset by this very frame, or closed by this side, keeps no payload; nobody
  // reads it any more.
  bool keep = !st.unread();
  // A reader waiting on the empty buffer takes what has arrived straight into its own.
  if (keep) {
    len -= deliver_direct(st, len);
    if (len == 0) co_return error_code{};
    // A reader handed the last payload has been woken but has not run yet; it usually asks
    // again at once. Letting it run first saves copying this payload through the stream's
    // buffer. A reader that does not come back within two turns does not hold the loop up.
    for (int turn = 0; turn < 2 && len >= kDirectReadMin && st.direct_ && st.direct_->got > 0;
         ++turn) {
      co_await asio::post(ex_, asio::deferred);
      keep = !st.unread();
      if (!keep) break;
      len -= deliver_direct(st, len);
      if (len == 0) co_return error_code{};
    }
  }
  // The whole payload goes into one piece of the stream's buffer; readers are woken once it
  // is in (or the connection ended inside it), so that a large frame reaches them whole.
  char* const dst = keep ? st.recv_.prepare(pool_, len) : nullptr;
  struct Done {
    Session& s;
    Stream& st;
    bool keep;
    ~Done() {
      if (keep) st.recv_.unpin(s.pool_);
      st.readers_.wake_all();
    }
  } done{*this, st, keep};
  std::size_t got = 0;
  auto arrived = [&](std::size_t n) {
    if (keep) {
      st.recv_.commit(n);
      buffered_ += n;
    } else {
      st.dropped_ += static_cast<std::uint32_t>(n);
    }
    st.recv_window_ -= static_cast<std::uint32_t>(n);
    got += n;
  };
  if (const std::size_t avail = std::min<std::size_t>(len, rend_ - rpos_)) {
    if (keep) std::memcpy(dst, rbuf_.get() + rpos_, avail);
    rpos_ += avail;
    arrived(avail);
  }
  while (got < len) {
    const std::size_t need = len - got;
    IoResult r;
    if (keep && need >= kDirectReadMin) {
      r = co_await conn_->read_some(asio::buffer(dst + got, need));
      arrived(r.n);
    } else {
      const std::size_t limit =
          bulk_ ? std::min(kReadBufferSize, need + kHeaderSize + kBulkLookahead) : kReadBufferSize;
      r = co_await conn_->read_some(asio::buffer(rbuf_.get(), limit));
      rend_ = r.n;
      const std::size_t n = std::min(need, rend_);
      if (keep) std::memcpy(dst + got, rbuf_.get(), n);
      rpos_ = n;
      arrived(n);
    }
    if (r.ec == asio::error::eof || (!r.ec && r.n == 0)) {
      // The connection ended inside the payload: what arrived stays buffered, and the next
      // header read ends the loop.
      pending_error_ = asio::error::eof;
      co_return error_code{};
    }
    if (r.ec) co_return r.ec;
  }
  co_return error_code{};
}

asio::awaitable<error_code> Session::discard(std::uint32_t len) {
  std::size_t need = len;
  for (;;) {
    const std::size_t n = std::min(need, rend_ - rpos_);
    rpos_ += n;
    need -= n;
    if (need == 0) co_return error_code{};
    rpos_ = rend_ = 0;
    IoResult r = co_await conn_->read_some(asio::buffer(rbuf_.get(), kReadBufferSize));
    rend_ = r.n;
    if (r.ec) co_return r.ec;
    if (r.n == 0) co_return asio::error::eof;
  }
}

asio::awaitable<error_code> Session::protocol_error(error_code ec, detail::Waiter& w) {
  // Tell the peer before the connection goes; its loss is tolerated.
  co_await send_frame(Header(FrameType::go_away, 0, 0, go_away_code::protocol_error), {}, w,
                      Await::handed);
  co_return ec;
}

// ACK, then FIN, then RST.
error_code Session::apply_flags(Stream& st, std::uint16_t flags) {
  using S = Stream::State;
  if ((flags & flag::ack) && st.state_ == S::syn_sent) {
    st.state_ = S::established;
    st.readers_.wake_all();
  }
  if (flags & flag::fin) {
    switch (st.state_) {
      case S::syn_sent:
      case S::syn_received:
      case S::established:
        st.state_ = S::remote_close;
        st.wake_all();
        break;
      case S::local_close:
        st.state_ = S::closed;
        finish(st);
        st.wake_all();
        break;
      default:
        return error::unexpected_flag;
    }
  }
  if (flags & flag::rst) {
    st.state_ = S::reset;
    st.drop_buffer();
    finish(st);
    st.wake_all();
  }
  return {};
}

void Session::on_ping(const Header& h) {
  if (h.has(flag::syn)) {
    if (replies_count_ == 0 && !replying_ && has_room() && room_waiters_.empty()) {
      push(Header(FrameType::ping, flag::ack, 0, h.length), {});
      return;
    }
    // The oldest waiting reply has the least time left, and a peer waits for its newest ping.
    if (replies_count_ == replies_.size()) {
      replies_head_ = (replies_head_ + 1) % replies_.size();
      --replies_count_;
    }
    replies_[(replies_head_ + replies_count_) % replies_.size()] =
        PendingReply{h.length, now() + cfg_.connection_write_timeout};
    ++replies_count_;
    if (!replying_) {
      replying_ = true;
      spawn(send_ping_replies());
    }
    return;
  }
  if (ping_waiting_ && h.length == ping_id_) {
    ping_waiting_ = false;
    ping_answered_ = true;
    if (keepalive_waiter_) keepalive_waiter_->wake();
  }
}

asio::awaitable<void> Session::send_ping_replies() {
  auto self = shared_from_this();
  // However the task ends, the next request starts a new one.
  struct Unset {
    Session* s;
    ~Unset() { s->replying_ = false; }
  } unset{this};
  detail::Waiter w(ex_, clock_);
  while (replies_count_ > 0 && !shut_) {
    const PendingReply r = replies_[replies_head_];
    replies_head_ = (replies_head_ + 1) % replies_.size();
    --replies_count_;
    // Not queued by its time: dropped, like any reply that finds no room in time.
    if (now() >= r.queue_by) continue;
    co_await send_frame(Header(FrameType::ping, flag::ack, 0, r.value), {}, w, Await::none,
                        r.queue_by);
  }
}

// ---- Streams ----

void Session::finish(Stream& st) {
  st.stop_close_timer();
  if (!st.live_) return;
  st.live_ = false;
  streams_.erase(st.id_);
}

void Session::close_list_add(Stream& st) {
  close_list_remove(st);
  st.close_at_ = now() + cfg_.stream_close_timeout;
  st.close_prev_ = close_tail_;
  st.close_next_ = nullptr;
  if (close_tail_)
    close_tail_->close_next_ = &st;
  else
    close_head_ = &st;
  close_tail_ = &st;
  // Past the bound the stream that has waited longest gives up now (never `st`: the bound
  // is at least one).
  if (++closing_ > cfg_.max_closing_streams) {
    std::shared_ptr<Stream> oldest = close_head_->shared_from_this();
    close_list_remove(*oldest);
    on_close_timeout(oldest);
  }
  arm_close_timer();
}

void Session::close_list_remove(Stream& st) {
  if (st.close_at_ == kNoDeadline) return;
  st.close_at_ = kNoDeadline;
  --closing_;
  if (st.close_prev_)
    st.close_prev_->close_next_ = st.close_next_;
  else
    close_head_ = st.close_next_;
  if (st.close_next_)
    st.close_next_->close_prev_ = st.close_prev_;
  else
    close_tail_ = st.close_prev_;
  st.close_prev_ = st.close_next_ = nullptr;
  // A timer set for a stream that left fires for nothing and is set again for the new head.
}

void Session::arm_close_timer() {
  if (!close_head_ || shut_) return;
  // Already waiting for this deadline or an earlier one: it sets itself again when it fires.
  if (close_timer_at_ != kNoDeadline && close_timer_at_ <= close_head_->close_at_) return;
  if (!close_timer_) close_timer_.emplace(ex_);
  const bool waiting = close_timer_at_ != kNoDeadline;
  close_timer_at_ = close_head_->close_at_;
  arm_timer(*close_timer_, clock_, close_timer_at_);
  if (waiting) return;  // the wait under way now ends at the new time
  // A weak reference: the wait must not keep a finished session alive.
  close_timer_->async_wait([weak = weak_from_this()](error_code) {
    if (auto self = weak.lock()) self->on_close_timer();
  });
}

void Session::on_close_timer() {
  close_timer_at_ = kNoDeadline;
  if (shut_) return;
  // A manual clock wakes the timer by cancelling it: the deadlines, not the outcome, decide.
  const TimePoint t = now();
  while (close_head_ && close_head_->close_at_ <= t) {
    std::shared_ptr<Stream> st = close_head_->shared_from_this();
    close_list_remove(*st);
    on_close_timeout(st);
  }
  arm_close_timer();
}

void Session::on_close_timeout(const std::shared_ptr<Stream>& st) {
  // A FIN, an RST or the shutdown may have come first.
  if (shut_ || st->state_ != Stream::State::local_close) return;
  st->state_ = Stream::State::closed;
  finish(*st);
  st->wake_all();
  spawn(reset_after_write(st));
}

asio::awaitable<void> Session::reset_after_write(std::shared_ptr<Stream> st) {
  detail::Waiter w(ex_, clock_);
  // The reset must not cut into the frames of a write that is still going on.
  Stream::WriteLock lock(*st);
  if (!lock.try_lock()) co_await lock.lock(w);
  co_await send_frame(Header(FrameType::window_update, flag::rst, st->id_, 0), {}, w, Await::none);
}

// ---- Keep-alive ----

asio::awaitable<void> Session::keepalive() {
  auto self = shared_from_this();
  detail::Waiter w(ex_, clock_);
  keepalive_waiter_ = &w;
  struct Unset {
    Session* s;
    ~Unset() { s->keepalive_waiter_ = nullptr; }
  } unset{this};

  for (;;) {
    const TimePoint pause_end = now() + cfg_.keep_alive_interval;
    while (!shut_ && now() < pause_end) co_await w.park(pause_end);
    if (shut_) co_return;

    ping_id_ = next_ping_id_++;
    ping_waiting_ = true;
    ping_answered_ = false;
    SendResult r =
        co_await send_frame(Header(FrameType::ping, flag::syn, 0, ping_id_), {}, w, Await::written);
    if (r.ec == error::shutdown || shut_) co_return;
    if (!r.ec) {
      const TimePoint reply_by = now() + cfg_.connection_write_timeout;
      while (!shut_ && !ping_answered_ && now() < reply_by) co_await w.park(reply_by);
      if (shut_) co_return;
      if (ping_answered_) continue;
    }
    // A late reply is ignored from now on.
    ping_waiting_ = false;
    start_shutdown(error::keepalive_timeout);
    co_return;
  }
}

// ---- Shutdown ----

void Session::shutdown() {
  asio::dispatch(ex_, [self = shared_from_this()] { self->start_shutdown(error::shutdown); });
}

asio::awaitable<void> Session::close() {
  auto self = shared_from_this();
  shutdown();
  co_await done_.wait();
}

asio::awaitable<void> Session::wait_shutdown() {
  auto self = shared_from_this();
  co_await shutdown_event_.wait();
}

void Session::start_shutdown(error_code reason) {
  if (shut_) return;
  shut_ = true;
  reason_ = reason;
  closed_.store(true, std::memory_order_release);
  shutdown_event_.set();

  // Every wait for the writer fails; the writer stops and queued frames are dropped. Frames
  // in a write under way wait for its outcome.
  for (std::size_t i = inflight_; i < count_; ++i) complete(slot_at(i), error::shutdown);
  room_waiters_.wake_all();
  accept_waiters_.wake_all();
  if (writer_waiter_) writer_waiter_->wake();
  if (keepalive_waiter_) keepalive_waiter_->wake();
  if (recv_waiter_) recv_waiter_->wake();
  ping_waiting_ = false;

  if (close_timer_) {
    if (clock_) clock_->disarm(*close_timer_);
    close_timer_->cancel();
  }
  if (tick_timer_) tick_timer_->cancel();
  // Ends a read or write blocked on it; the receive loop then ends and closes the streams.
  conn_->close();
  maybe_done();
  // Last: a diagnostic that fails cannot leave the session half shut.
  if (reason != error::shutdown) cfg_.log_output("[ERR] mux: session ended: " + reason.message());
}

void Session::on_recv_end(error_code ec) {
  recv_done_ = true;
  start_shutdown(ec);
  for (auto& [id, st] : streams_) {
    st->state_ = Stream::State::closed;
    st->live_ = false;
    st->stop_close_timer();
    st->wake_all();
  }
  streams_.clear();
  for (auto& st : accept_ring_) st.reset();
  accept_count_ = 0;
  maybe_done();
}

void Session::task_failed(std::exception_ptr e) {
  // Nothing of the session may run on after a failure: the shutdown closes the connection and
  // ends every stream and task, and the sink hears of it once the shutdown has begun.
  start_shutdown(error::task_failed);
  if (cfg_.on_task_failure) cfg_.on_task_failure(std::move(e));
}

void Session::on_writer_end() {
  writer_done_ = true;
  inflight_ = 0;  // a write that threw never reported its end
  // Only now is no write using the queued payloads.
  for (Slot& s : ring_) {
    complete(s, error::shutdown);
    pool_.release(std::move(s.payload));
    s.length = 0;
  }
  count_ = 0;
  if (!shut_) start_shutdown(error::shutdown);
  maybe_done();
}

void Session::maybe_done() {
  if (shut_ && recv_done_ && writer_done_ && tasks_ == 0) done_.set();
}

}  // namespace tw::mux
