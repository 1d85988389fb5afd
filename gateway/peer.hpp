// The agent's view of a live tunnel, and how a relay's supervisor opens one: the peer
// interface and the dialer. The tunnel provides both (gateway/wiring.cpp); tests fake them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/event.hpp"
#include "base/task.hpp"
#include "base/tls.hpp"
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
  // Where an exception escaping a task of the tunnel goes: the gateway routine's record, so
  // that the routine stops in order and ends with it. Null: the tunnel only ends.
  TaskFailure* failure = nullptr;
};

// One attempt to open and authenticate a tunnel. Runs on the supervisor's executor, which
// the tunnel then lives on.
using Dialer =
    std::function<asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<Peer>>>(
        DialRequest)>;

}  // namespace tw::gateway
