// The gateway's side of one live tunnel: it accepts every stream that the relay opens,
// serves it to its local target under the peer's own mapping table, revokes streams whose
// route changes, and tears everything down on Close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/conn.hpp"
#include "base/event.hpp"
#include "tunnel/budget.hpp"
#include "tunnel/local.hpp"
#include "tunnel/pump_buffers.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/targets.hpp"

namespace tw::mux {
class Session;
class Stream;
}  // namespace tw::mux

namespace tw::tunnel {

// Receives an exception that escaped one of a tunnel's tasks, once the tunnel has begun to
// shut down because of it. Called on the tunnel's strand.
using TaskFailureSink = std::function<void(std::exception_ptr)>;

// How a served stream reaches its local target; dialLocal within the tunnel's dial limit
// unless a test says otherwise.
using LocalDialer =
    std::function<boost::asio::awaitable<LocalDial>(boost::asio::any_io_executor, const Target&)>;

class GatewayPeer : public std::enable_shared_from_this<GatewayPeer> {
 public:
  // `ex` is the strand that the multiplexer, its streams and every local connection of this
  // tunnel live on. The table must already have passed validateTargets; `settings` are the
  // tunnel's limits (Settings{} outside tests). With a budget, every
  // served stream also holds one of its shares; a stream that finds none is refused like one
  // over the live-stream limit. An exception escaping the accept task or a serve task shuts
  // the multiplexer down and goes to `onTaskFailure`, if given.
  GatewayPeer(boost::asio::any_io_executor ex, std::shared_ptr<mux::Session> mux,
              std::shared_ptr<Conn> conn, Targets targets, Settings settings,
              std::shared_ptr<StreamBudget> budget = nullptr, TaskFailureSink onTaskFailure = {},
              LocalDialer localDialer = {});
  ~GatewayPeer();

  // Starts the accept task; called once, before the peer is handed out.
  void start();

  // Replaces the table and resets every stream whose route changed. Thread-safe.
  boost::system::error_code UpdateTargets(const Targets& targets);
  // Live streams, including those still waiting for their open record or dialling.
  std::int64_t ActiveStreams() const;
  // True until the multiplexer has shut down; never blocks.
  bool Online() const;
  // Shuts the tunnel down and returns once every task of the peer has ended; the counters
  // are final afterwards. May be awaited from any executor; later calls return at once.
  boost::asio::awaitable<void> Close();

  // Raised when the accept loop ends: the tunnel serves no further streams.
  DoneSignal Done;
  std::atomic<std::int64_t> BytesIn{0};
  std::atomic<std::int64_t> BytesOut{0};

 private:
  struct gatewayStream {
    std::int64_t mapping = 0;
    std::shared_ptr<mux::Stream> conn;
    std::shared_ptr<Conn> local;
    std::optional<StreamBudget::Token> share;
  };
  using StreamPtr = std::shared_ptr<gatewayStream>;

  // Each task holds the peer alive through `self`.
  boost::asio::awaitable<void> accept(std::shared_ptr<GatewayPeer> self);
  boost::asio::awaitable<void> serve(std::shared_ptr<GatewayPeer> self, StreamPtr s);
  boost::asio::awaitable<void> relay(gatewayStream& s, Conn& remote, const std::string& protocol);
  void end_serve(const StreamPtr& s);  // a serve task's cleanup, on every path
  void task_failed(std::exception_ptr e);
  void task_done();  // the wait group's "done"
  // Memory that quiet streams and ended ones leave behind goes back to the system in the
  // background, strand-only.
  void schedule_trim();
  boost::asio::awaitable<void> trim(std::shared_ptr<GatewayPeer> self);

  boost::asio::any_io_executor ex_;
  const Settings settings_;
  std::shared_ptr<mux::Session> mux_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<StreamBudget> budget_;
  const TaskFailureSink onTaskFailure_;
  const LocalDialer dialLocal_;

  // Strand-only.
  std::shared_ptr<PumpBuffers> buffers_;
  boost::asio::steady_timer trimTimer_;
  bool trimming_ = false;     // the trim task runs
  bool trimStopped_ = false;  // closed: no more trims
  std::size_t endedSinceTrim_ = 0;

  mutable std::mutex mu_;
  Targets targets_;
  std::set<StreamPtr> streams_;
  bool closed_ = false;
  int tasks_ = 0;      // accept task and serve tasks still running
  Event tasks_ended_;  // raised when tasks_ drops to 0 after Close began
};

}  // namespace tw::tunnel
