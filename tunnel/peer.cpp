#include "tunnel/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "base/memory.hpp"
#include "mux/session.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/local.hpp"
#include "tunnel/message.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// An ended stream leaves a few KiB of small blocks behind: a pass over the heap to give them
// back is worth it for about this many.
constexpr std::size_t kEndedStreamsPerTrim = 64;
}  // namespace

GatewayPeer::GatewayPeer(asio::any_io_executor ex, std::shared_ptr<mux::Session> mux,
                         std::shared_ptr<Conn> conn, Targets targets, Settings settings,
                         std::shared_ptr<StreamBudget> budget, TaskFailureSink onTaskFailure,
                         LocalDialer localDialer)
    : Done(ex),
      ex_(std::move(ex)),
      settings_(settings),
      mux_(std::move(mux)),
      conn_(std::move(conn)),
      budget_(std::move(budget)),
      onTaskFailure_(std::move(onTaskFailure)),
      dialLocal_(localDialer ? std::move(localDialer)
                             : LocalDialer([timeout = settings.localDialTimeout](
                                               asio::any_io_executor ex, const Target& target) {
                                 return tunnel::dialLocal(std::move(ex), target, timeout);
                               })),
      buffers_(PumpBuffers::make()),
      trimTimer_(ex_),
      targets_(std::move(targets)),
      tasks_ended_(ex_) {}

GatewayPeer::~GatewayPeer() = default;

void GatewayPeer::start() {
  buffers_->on_keep([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->schedule_trim();
  });
  {
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  // The tunnel serves nothing more once the accept task has ended, however it ended. A
  // failure is passed on first, so that whoever the end wakes already finds it.
  asio::co_spawn(ex_, accept(shared_from_this()),
                 [self = shared_from_this()](std::exception_ptr e) {
                   if (e) self->task_failed(std::move(e));
                   self->Done.raise();
                   self->task_done();
                 });
}

error_code GatewayPeer::UpdateTargets(const Targets& targets) {
  if (auto ec = validateTargets(targets)) return ec;
  std::vector<std::pair<std::shared_ptr<mux::Stream>, std::shared_ptr<Conn>>> revoked;
  {
    std::lock_guard lock(mu_);
    Targets previous = std::exchange(targets_, targets);
    for (const auto& s : streams_) {
      if (lookup(previous, s->mapping) == lookup(targets_, s->mapping)) continue;
      revoked.emplace_back(s->conn, s->local);
    }
  }
  // Cut off, not finished: both ends must see an abort.
  for (auto& [stream, local] : revoked) {
    stream->reset();
    if (local) abortLocal(local);
  }
  return {};
}

std::int64_t GatewayPeer::ActiveStreams() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(streams_.size());
}

bool GatewayPeer::Online() const {
  return !mux_->is_closed();
}

asio::awaitable<void> GatewayPeer::Close() {
  std::vector<std::shared_ptr<Conn>> open;
  bool wait = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    closed_ = true;
    for (const auto& s : streams_) {
      open.push_back(s->conn);
      if (s->local) open.push_back(s->local);
    }
    wait = tasks_ > 0;
  }
  co_await mux_->close();  // ends every stream and closes the TLS connection
  conn_->close();
  for (auto& c : open) c->close();
  // A serve task in the middle of a local dial finishes it first (at most the dial limit).
  if (wait) co_await tasks_ended_.wait();
  // Nothing of the tunnel runs any more: what it kept for later goes now.
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->trimStopped_ = true;
    self->trimTimer_.cancel();
    if (self->buffers_->clear() > 0 || self->endedSinceTrim_ > 0) tw::releaseFreeMemory();
    self->endedSinceTrim_ = 0;
  });
}

void GatewayPeer::schedule_trim() {
  if (trimming_ || trimStopped_) return;
  trimming_ = true;
  asio::co_spawn(ex_, trim(shared_from_this()), asio::detached);
}

// Once per period: frees the pump buffers that stayed idle all along, and hands freed memory
// back once enough has come together to be worth a pass over the heap. Ends when nothing is
// left to give or the peer has closed.
asio::awaitable<void> GatewayPeer::trim(std::shared_ptr<GatewayPeer> self) {
  while (!trimStopped_ && (buffers_->idle() > 0 || endedSinceTrim_ >= kEndedStreamsPerTrim)) {
    trimTimer_.expires_after(settings_.memoryTrimPeriod);
    co_await trimTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (trimStopped_) break;
    if (buffers_->trim() > 0 || endedSinceTrim_ >= kEndedStreamsPerTrim) {
      tw::releaseFreeMemory();
      endedSinceTrim_ = 0;
    }
  }
  trimming_ = false;
}

void GatewayPeer::task_failed(std::exception_ptr e) {
  // What failed may have left the tunnel's state half changed: it serves nothing more.
  mux_->shutdown();
  if (onTaskFailure_) onTaskFailure_(std::move(e));
}

void GatewayPeer::task_done() {
  std::lock_guard lock(mu_);
  if (--tasks_ == 0 && closed_) tasks_ended_.set();
}

asio::awaitable<void> GatewayPeer::accept(std::shared_ptr<GatewayPeer> self) {
  for (;;) {
    mux::StreamResult accepted = co_await mux_->accept();
    if (accepted.ec) break;
    auto s = std::make_shared<gatewayStream>();
    s->conn = std::move(accepted.stream);
    bool serve_it = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_ && streams_.size() < settings_.maxLiveStreams &&
          (!budget_ || (s->share = budget_->try_acquire()))) {
        streams_.insert(s);
        ++tasks_;
        serve_it = true;
      }
    }
    if (!serve_it) {
      s->conn->close();
      continue;
    }
    // The cleanup runs once the task's frame is gone, after a failure has been passed on:
    // Close, which the cleanup may release, then finds it recorded.
    asio::co_spawn(ex_, serve(shared_from_this(), s),
                   [self = shared_from_this(), s](std::exception_ptr e) {
                     if (e) self->task_failed(std::move(e));
                     self->end_serve(s);
                   });
  }
}

// Whatever the exit: close both sides, leave the stream set, finish the task.
void GatewayPeer::end_serve(const StreamPtr& s) {
  s->conn->close();
  std::shared_ptr<Conn> local;
  {
    std::lock_guard lock(mu_);
    local = s->local;
    streams_.erase(s);
  }
  if (local) local->close();
  // The descriptor is gone once the close has run on this strand.
  s->share.reset();
  if (++endedSinceTrim_ >= kEndedStreamsPerTrim) schedule_trim();
  task_done();
}

asio::awaitable<void> GatewayPeer::serve(std::shared_ptr<GatewayPeer> self, StreamPtr s) {
  s->conn->set_deadline(Clock::now() + settings_.openTimeout);
  Open open;
  if (co_await readMessage(*s->conn, open)) co_return;

  Target entry;
  {
    std::lock_guard lock(mu_);
    entry = lookup(targets_, open.MappingID);
    s->mapping = open.MappingID;
  }
  if (entry.Protocol.empty() || open.Protocol != entry.Protocol) co_return;

  LocalDial dialled = co_await dialLocal_(ex_, entry);
  if (dialled.ec) co_return;
  bool adopted = false;
  {
    std::lock_guard lock(mu_);
    // The route may have changed, or the peer closed, while the dial ran.
    if (!closed_ && lookup(targets_, open.MappingID) == entry) {
      s->local = dialled.conn;
      adopted = true;
    }
  }
  if (!adopted) {
    dialled.conn->close();
    co_return;
  }

  if (co_await message(*s->conn, Ack{true})) co_return;
  s->conn->set_deadline(kNoDeadline);

  std::shared_ptr<Conn> remote = s->conn;
  if (entry.Protocol == "udp") remote = std::make_shared<DatagramConn>(s->conn);
  co_await relay(*s, *remote, entry.Protocol);
}

// Runs both pumps of an acknowledged stream. A clean end of stream travels on as a
// half-close and the other direction keeps going ("udp" has no half-close: its first end
// closes both sides). A failure, or both directions idle for the read limit, aborts both
// sides: RST on the stream, a reset towards a TCP target.
asio::awaitable<void> GatewayPeer::relay(gatewayStream& s, Conn& remote,
                                         const std::string& protocol) {
  const bool datagram = protocol == "udp";
  Conn& local = *s.local;
  bool ending = false;  // both sides are being closed; later pump failures are the echo
  auto cutOff = [&] {
    if (std::exchange(ending, true)) return;
    s.conn->reset();
    abortLocal(s.local);
  };
  auto finish = [&] {
    if (std::exchange(ending, true)) return;
    remote.close();
    local.close();
  };

  PumpActivity activity;
  asio::steady_timer idle(ex_);
  int running = 2;
  // A pump that throws ends like one that failed, so that the other one ends too; the
  // exception leaves once both have.
  std::exception_ptr thrown;
  auto ended = [&](std::exception_ptr e, PumpEnd end, bool towardsLocal) {
    if (e) {
      if (!thrown) thrown = std::move(e);
      end = PumpEnd::failed;
    }
    // A stream also reads as ended once the multiplexer has shut down: that is no FIN.
    if (end == PumpEnd::failed || (towardsLocal && mux_->is_closed())) {
      cutOff();
    } else if (datagram) {
      finish();
    } else if (towardsLocal) {
      shutdownSend(local);
    } else {
      // The target has finished sending; the relay may still have more for it.
      s.conn->close_write();
    }
    if (--running == 0) idle.cancel();
  };
  // Each pump runs as a task of its own, without the frames of a parallel group: an idle
  // stream costs little more than its two pending waits. This frame outlives both, since it
  // returns only once both have ended.
  auto start = [&](Conn& dst, Conn& src, std::atomic<std::int64_t>& counter, bool towardsLocal) {
    asio::co_spawn(ex_, copyPackets(dst, src, counter, protocol, settings_, &activity, buffers_),
                   [&ended, towardsLocal](std::exception_ptr e, PumpEnd end) {
                     ended(std::move(e), end, towardsLocal);
                   });
  };
  start(local, remote, BytesIn, true);
  start(remote, local, BytesOut, false);
  // Watches for a stream idle both ways, until both pumps have ended.
  while (running > 0) {
    TimePoint due = activity.last + settings_.pumpReadIdle;
    if (Clock::now() >= due) {
      cutOff();
      due = TimePoint::max();  // until the pumps have ended
    }
    idle.expires_at(due);
    co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tw::tunnel
