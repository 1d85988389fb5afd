// The agent: the desired relay set, its reconciliation with each snapshot, the lease, the
// status report, and one connection supervisor per relay.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/conn.hpp"
#include "base/event.hpp"
#include "base/task.hpp"
#include "base/tls.hpp"
#include "gateway/control.hpp"
#include "tunnel/targets.hpp"

namespace tw::gateway {

namespace asio = boost::asio;
using tunnel::Target;
using Targets = tunnel::Targets;

// What the agent and a relay's supervisor need of a live tunnel.
class Peer {
 public:
  virtual ~Peer() = default;
  // Replaces the peer's table, closing the streams whose route changed; fails only for a
  // table that breaks the local target policy.
  virtual boost::system::error_code UpdateTargets(const Targets& targets) = 0;
  // Whether the multiplexer still runs; never blocks.
  virtual bool Online() const = 0;
  virtual std::int64_t ActiveStreams() const = 0;
  virtual std::int64_t BytesIn() const = 0;
  virtual std::int64_t BytesOut() const = 0;
  // Completes when the peer stops accepting streams.
  virtual asio::awaitable<void> WaitDone() = 0;
  // Shuts everything down and returns once every task of the peer has ended.
  virtual asio::awaitable<void> Close() = 0;
};

struct DialRequest {
  CancelScope* ctx;
  std::string address;
  std::string serverName;
  const TlsSettings* config;
  std::string gateway;
  std::string token;
  Targets targets;
};

// One attempt to open and authenticate a tunnel. Runs on the supervisor's executor, which
// the tunnel then lives on.
using Dialer =
    std::function<asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<Peer>>>(
        DialRequest)>;

// Fixed time limits of the supervisor; tests shrink them.
struct SupervisorSettings {
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);  // 2^exponent units
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(30);
  std::chrono::nanoseconds reset_after = std::chrono::seconds(30);
  int max_exponent = 5;
};

// One relay of the current set.
struct relayRuntime {
  relayRuntime(asio::any_io_executor ex) : cancel(ex), done(ex) {}
  RelayConfig config;
  Targets targets;
  CancelScope cancel;
  DoneSignal done;
  std::shared_ptr<Peer> peer;
  std::int64_t bytesIn = 0;
  std::int64_t bytesOut = 0;
  bool online = false;
};

class Agent {
 public:
  // `dial` may be empty: the supervisors then only wait for their cancellation. An exception
  // escaping a supervisor goes to `failure` (without one, out of the event loop's run()).
  Agent(asio::any_io_executor ex, std::string id, std::string token, TlsSettings tlsConfig,
        Dialer dial = {}, SupervisorSettings settings = {}, TaskFailure* failure = nullptr);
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
