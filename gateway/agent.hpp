// The agent: the desired relay set, its reconciliation with each snapshot, the lease and
// the status report; it starts one connection supervisor per relay.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/event.hpp"
#include "base/io_pool.hpp"
#include "base/task.hpp"
#include "base/tls.hpp"
#include "gateway/documents.hpp"
#include "gateway/peer.hpp"
#include "gateway/supervisor.hpp"

namespace tw::gateway {

class Agent {
 public:
  // `dial` may be empty: the supervisors then only wait for their cancellation. An exception
  // escaping a supervisor goes to `failure` (without one, out of the event loop's run()), and
  // every dial hands `failure` on to the tunnel for its own tasks. Each relay's supervisor, and
  // so its tunnel, lives on the next of `tunnelExecutors` in turn (none given: on `ex`).
  Agent(asio::any_io_executor ex, std::string id, std::string token, TlsSettings tlsConfig,
        Dialer dial = {}, SupervisorSettings settings = {}, TaskFailure* failure = nullptr,
        std::vector<asio::any_io_executor> tunnelExecutors = {});
  ~Agent();

  asio::awaitable<boost::system::error_code> Apply(const Snapshot& snap);
  asio::awaitable<void> Expire();
  asio::awaitable<void> Close();
  Heartbeat Runtime();
  // The control loop's reaction to an unauthorized answer: the lease lapses now.
  void ForceLapse();

  // Backoff delay for the given number of completed waits, u drawn from [0, 1).
  static std::chrono::nanoseconds backoff(const SupervisorSettings& s, std::int64_t failures,
                                          double u);

 private:
  using RecordPtr = std::shared_ptr<relayRuntime>;

  asio::awaitable<void> maintain(RecordPtr record);
  asio::awaitable<void> retire(std::vector<RecordPtr> stopped);
  void start(RecordPtr record);

  asio::any_io_executor ex_;
  const std::string id_;
  const std::string token_;
  const TlsSettings tlsConfig_;
  const Dialer dial_;
  const SupervisorSettings settings_;
  TaskFailure* const failure_;
  ExecutorRing tunnelExecutors_;

  std::mutex mu_;
  std::map<std::string, RecordPtr> relays_;
  TimePoint leaseDeadline_{};
  bool closed_ = false;
  std::int64_t retiredIn_ = 0;
  std::int64_t retiredOut_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

// The route check of a snapshot: protocol and the normalised address, or the error.
boost::system::error_code validTarget(const RouteConfig& route, Target& out);

bool targetsEqual(const Targets& a, const Targets& b);

}  // namespace tw::gateway
