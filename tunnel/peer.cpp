#include "tunnel/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "mux/session.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/local.hpp"
#include "tunnel/message.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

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
      targets_(std::move(targets)),
      tasks_ended_(ex_) {}

GatewayPeer::~GatewayPeer() = default;

void GatewayPeer::start() {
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
  auto pump = [&](Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                  bool towardsLocal) -> asio::awaitable<void> {
    PumpEnd end = PumpEnd::failed;
    try {
      end = co_await copyPackets(dst, src, counter, protocol, settings_, &activity);
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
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
  auto watch = [&]() -> asio::awaitable<void> {
    while (running > 0) {
      TimePoint due = activity.last + settings_.pumpReadIdle;
      if (Clock::now() >= due) {
        cutOff();
        due = TimePoint::max();  // until the pumps have ended
      }
      idle.expires_at(due);
      co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  co_await (pump(local, remote, BytesIn, true) && pump(remote, local, BytesOut, false) && watch());
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tw::tunnel
