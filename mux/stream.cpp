/*
 * Carries one stream's reads, writes and closing on the session's strand, while the Session queues
 * the frames and owns the shared buffer pool. Arriving payload sits in recv_ or goes straight into
 * a parked reader's buffer; the read that takes it then offers the peer new window through
 * take_credit. A write holds the write lock, spends send_window_ frame by frame and parks when it
 * reaches zero. A wake-up carries no result: coroutines parked for data or window loop and check
 * state, data and deadline again, so whatever changes one of these must wake the matching list.
 */
#include "mux/stream.hpp"

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/errors.hpp"
#include "mux/session.hpp"

namespace tw::mux {

namespace asio = boost::asio;
using boost::system::error_code;

// window_ is initialised through session_, which is declared before it; the `session` parameter
// has been moved from by then.
Stream::Stream(Key, std::shared_ptr<Session> session, std::uint32_t id, State state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      window_(session_->cfg_.max_stream_window) {}

// Settles the session's shared totals: bytes still buffered here leave buffered_, and whatever
// window_ gained above the configured maximum returns to the growth budget for other streams. The
// close list links raw pointers, so the stream must leave it before its memory goes.
Stream::~Stream() {
  if (const std::size_t left = buffered()) session_->buffered_ -= left;
  session_->window_growth_ -= window_ - session_->cfg_.max_stream_window;
  session_->close_list_remove(*this);
}

std::optional<Header> Stream::take_credit(std::uint16_t flags) {
  // The peer's side of a reset stream is gone; it waits for no window.
  if (state_ == State::reset) return std::nullopt;
  const std::uint32_t held = buffered();
  // Must precede the credit computation, so that any growth is granted to the peer in this same
  // update.
  grow_window(held);
  // What the application has read since the last credit.
  const std::uint32_t credit = window_ - held - dropped_ - recv_window_;
  if (state_ == State::syn_received) {
    flags |= flag::ack;
    state_ = State::established;
  }
  // Small credits are saved up unless a flag has to go out anyway. With window_ 1000, nothing held
  // or dropped and no growth, a recv_window_ of 600 gives credit 400 and no frame; at 300 the
  // credit is 700, which is sent and brings recv_window_ back to 1000.
  if (credit < window_ / 2 && flags == 0) return std::nullopt;
  recv_window_ += credit;
  return Header(FrameType::window_update, flags, id_, credit);
}

void Stream::grow_window(std::uint32_t held) {
  const Config& cfg = session_->cfg_;
  // Grows only where half a window is owed anyway and the reader has taken everything: then
  // the window, not the reader, sets the pace.
  if (state_ != State::established || held > 0 || window_ >= cfg.max_grown_stream_window ||
      window_ - recv_window_ < window_ / 2)
    return;
  Session& s = *session_;
  if (s.window_growth_ >= cfg.max_window_growth) return;
  // At most doubles the window, within the stream's cap and what is left of the session's budget.
  // Growing from 1000 under a cap of 1500 adds 500 if the budget has that much. The early returns
  // above keep both subtractions from wrapping below zero.
  const std::uint32_t by = static_cast<std::uint32_t>(std::min<std::size_t>(
      {window_, cfg.max_grown_stream_window - window_, cfg.max_window_growth - s.window_growth_}));
  window_ += by;
  s.window_growth_ += by;
}

asio::awaitable<IoResult> Stream::read_some(asio::mutable_buffer buf) {
  if (buf.size() == 0) {
    // Reports the state, takes nothing, and never waits for data.
    if (state_ == State::reset) co_return IoResult{error::stream_reset, 0};
    if (buffered() == 0 && ((state_ == State::local_close && !reading_) ||
                            state_ == State::remote_close || state_ == State::closed))
      co_return IoResult{asio::error::eof, 0};
    co_return IoResult{};
  }
  co_return co_await read_into(buf, nullptr);
}

asio::awaitable<IoResult> Stream::read_some(BufferSource& source) {
  co_return co_await read_into({}, &source);
}

asio::awaitable<IoResult> Stream::read_into(asio::mutable_buffer buf, BufferSource* source) {
  assert(session_->running_in_strand());
  auto self = shared_from_this();
  Session& s = *session_;
  std::optional<detail::Waiter> w;
  // The reader's buffer, as given or once taken from the source.
  DirectRead direct{static_cast<char*>(buf.data()), buf.size(), 0, source};
  for (;;) {
    // The order of the checks matters: a reset hides buffered bytes, but those bytes come before
    // end of stream and before a passed deadline, so data that arrived ahead of the peer's FIN is
    // still delivered.
    if (state_ == State::reset) co_return IoResult{error::stream_reset, 0};
    if (const std::size_t avail = buffered(); avail > 0) {
      // A source that yields a null or empty buffer ends the read with count 0 and no error; the
      // payload stays buffered.
      if (!direct.has_buffer()) co_return IoResult{};
      const std::size_t n = recv_.consume(s.pool_, direct.data, std::min(direct.size, avail));
      s.buffered_ -= n;
      if (auto h = take_credit(0)) {
        if (!w) w.emplace(s.ex_, s.clock_);
        Session::SendResult r = co_await s.send_frame(*h, {}, *w, Session::Await::written);
        // The bytes are already consumed, so a shutdown while sending the credit does not spoil
        // the read. Other errors are returned together with the count, and the caller must still
        // use those n bytes.
        if (r.ec && r.ec != error::shutdown) co_return IoResult{r.ec, n};
      }
      co_return IoResult{{}, n};
    }
    if ((state_ == State::local_close && !reading_) || state_ == State::remote_close ||
        state_ == State::closed)
      co_return IoResult{asio::error::eof, 0};
    if (read_deadline_ != kNoDeadline && s.now() >= read_deadline_)
      co_return IoResult{errc::timed_out, 0};
    if (!w) w.emplace(s.ex_, s.clock_);
    // While it waits, payload for the empty buffer may go straight into the reader's buffer.
    struct Lend {
      Stream& st;
      DirectRead& d;
      Lend(Stream& st, DirectRead& d) : st(st), d(d) {
        // Only one parked read lends its buffer at a time; a later one waits for buffered payload.
        // The destructor withdraws only its own entry.
        if (!st.direct_) st.direct_ = &d;
      }
      ~Lend() {
        if (st.direct_ == &d) st.direct_ = nullptr;
      }
    };
    {
      // The scope ends the loan before the credit is sent below, so nothing more is written into
      // the buffer while that send is awaited.
      Lend lend(*this, direct);
      detail::Listed listed(readers_, *w);
      co_await w->park(read_deadline_);
    }
    // Checked before looping back to the state checks: bytes placed directly are not in recv_, and
    // a reset or close in the meantime would otherwise lose them.
    if (direct.got > 0) {
      if (auto h = take_credit(0)) {
        Session::SendResult r = co_await s.send_frame(*h, {}, *w, Session::Await::written);
        if (r.ec && r.ec != error::shutdown) co_return IoResult{r.ec, direct.got};
      }
      co_return IoResult{{}, direct.got};
    }
  }
}

asio::awaitable<error_code> Stream::wait_readable() {
  assert(session_->running_in_strand());
  auto self = shared_from_this();
  Session& s = *session_;
  std::optional<detail::Waiter> w;
  for (;;) {
    if (state_ == State::reset) co_return error::stream_reset;
    if (buffered() > 0) co_return error_code{};
    if ((state_ == State::local_close && !reading_) || state_ == State::remote_close ||
        state_ == State::closed)
      co_return asio::error::eof;
    if (read_deadline_ != kNoDeadline && s.now() >= read_deadline_) co_return errc::timed_out;
    if (!w) w.emplace(s.ex_, s.clock_);
    detail::Listed listed(readers_, *w);
    co_await w->park(read_deadline_);
  }
}

// Passes the lock on without clearing write_locked_, so a newcomer's try_lock cannot overtake the
// writer at the front of the line.
void Stream::unlock_write() {
  if (detail::Waiter* next = write_lock_waiters_.pop_front()) {
    next->granted = true;
    next->wake();
  } else {
    write_locked_ = false;
  }
}

asio::awaitable<IoResult> Stream::write_some(asio::const_buffer buf) {
  return write(buf, true);
}

asio::awaitable<IoResult> Stream::write_all(std::span<const asio::const_buffer> bufs) {
  // Past this size a piece is waited for: its copy would cost more than the wait saves.
  constexpr std::size_t kUnwaitedMax = 4096;
  IoResult total;
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    // With pieces of 4 and 10000 bytes, the first is queued and held, and the second is awaited as
    // the last one.
    const bool wait = i + 1 == bufs.size() || bufs[i].size() > kUnwaitedMax;
    IoResult r = co_await write(bufs[i], wait);
    total.n += r.n;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
  }
  co_return total;
}

asio::awaitable<IoResult> Stream::write(asio::const_buffer buf, bool wait) {
  assert(session_->running_in_strand());
  if (buf.size() == 0) co_return IoResult{};
  auto self = shared_from_this();
  Session& s = *session_;
  std::optional<detail::Waiter> w;
  WriteLock lock(*this);
  if (!lock.try_lock()) {
    w.emplace(s.ex_, s.clock_);
    co_await lock.lock(*w);
  }

  const char* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  std::size_t sent = 0;
  while (left > 0) {
    if (state_ == State::local_close || state_ == State::closed)
      co_return IoResult{error::stream_closed, sent};
    if (state_ == State::reset) co_return IoResult{error::stream_reset, sent};
    if (send_window_ == 0) {
      // The deadline is looked at only with no window left; a write that has window goes on even
      // after it has passed.
      if (write_deadline_ != kNoDeadline && s.now() >= write_deadline_)
        co_return IoResult{errc::timed_out, sent};
      if (!w) w.emplace(s.ex_, s.clock_);
      detail::Listed listed(writers_, *w);
      co_await w->park(write_deadline_);
      continue;
    }
    // With a send window of 1000 and 2500 bytes to write, the first frame takes 1000, and the loop
    // then parks until the peer grants more. The write lock keeps another write from spending the
    // same window during the await.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, left));
    if (!w) w.emplace(s.ex_, s.clock_);
    Session::SendResult r = co_await s.send_frame(
        Header(FrameType::data, 0, id_, n), asio::const_buffer(p, n), *w,
        wait ? Session::Await::written : Session::Await::none, kNoDeadline, !wait);
    // A queued frame goes out even when its sender stopped waiting: count it against the
    // window, or a later write could overrun the peer's receive window.
    if (r.queued) send_window_ -= n;
    if (r.ec) co_return IoResult{r.ec, sent};
    p += n;
    left -= n;
    sent += n;
  }
  co_return IoResult{{}, sent};
}

void Stream::close() {
  asio::dispatch(session_->ex_, [self = shared_from_this()] { self->do_close(false); });
}

void Stream::close_write() {
  asio::dispatch(session_->ex_, [self = shared_from_this()] { self->do_close(true); });
}

// Runs the local half of closing: picks the next state, queues the FIN, then wakes the waiters so
// that they see it. From remote_close both directions are finished, so the stream becomes closed
// and the session's finish() is called, even when the caller asked to keep reading.
void Stream::do_close(bool keep_reading) {
  Session& s = *session_;
  if (s.shut_) return;
  // The FIN went out with the earlier close_write(), so this path sends none; it only drops the
  // payload and starts the time-out that the half-close left off.
  if (state_ == State::local_close && reading_ && !keep_reading) {
    // The reader of a half-closed stream gives up: from now on it is closed as any other.
    reading_ = false;
    drop_buffer();
    if (s.cfg_.stream_close_timeout > Duration::zero()) start_close_timer();
    wake_all();
    return;
  }
  bool finished = false;
  switch (state_) {
    case State::syn_sent:
    case State::syn_received:
    case State::established:
      state_ = State::local_close;
      reading_ = keep_reading;
      break;
    case State::remote_close:
      state_ = State::closed;
      finished = true;
      break;
    default:
      return;  // already closed or reset: nothing to send
  }
  stop_close_timer();
  if (state_ == State::local_close && !reading_ && s.cfg_.stream_close_timeout > Duration::zero())
    start_close_timer();
  s.send_detached(Header(FrameType::window_update, flag::fin, id_, 0));
  wake_all();
  if (finished) s.finish(*this);
}

void Stream::drop_buffer() {
  if (recv_.pinned()) return;
  const std::uint32_t held = buffered();
  session_->buffered_ -= held;
  // Moving the count from held to dropped_ leaves the sum in take_credit unchanged: 300 discarded
  // bytes go on occupying 300 of the window.
  dropped_ += held;
  recv_.clear(session_->pool_);
}

void Stream::reset() {
  asio::dispatch(session_->ex_, [self = shared_from_this()] {
    Session& s = *self->session_;
    if (s.shut_ || self->state_ == State::closed || self->state_ == State::reset) return;
    // Set before the waiters wake, so their next check returns stream_reset, and before the
    // spawned task runs, so a second reset() returns early and sends no second frame.
    self->state_ = State::reset;
    // Nobody reads a reset stream again: its buffered payload goes now.
    self->drop_buffer();
    s.finish(*self);
    self->wake_all();
    s.spawn(s.reset_after_write(self));
  });
}

void Stream::start_close_timer() {
  session_->close_list_add(*this);
}

void Stream::stop_close_timer() {
  session_->close_list_remove(*this);
}

void Stream::set_read_deadline(TimePoint t) {
  asio::dispatch(session_->ex_, [self = shared_from_this(), t] {
    self->read_deadline_ = t;
    // A parked read waits under the deadline it parked with; waking it makes it loop and either
    // time out or park again under the new one.
    self->readers_.wake_all();
  });
}

void Stream::set_write_deadline(TimePoint t) {
  asio::dispatch(session_->ex_, [self = shared_from_this(), t] {
    self->write_deadline_ = t;
    self->writers_.wake_all();
  });
}

std::string Stream::remote_address() const {
  return session_->remote_address();
}

}  // namespace tw::mux
