// The relay connection supervisor's settings and the record of one relay that it keeps
// connected; the supervisor itself (`Agent::maintain`) runs under the agent's lock rules.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/event.hpp"
#include "gateway/documents.hpp"
#include "gateway/peer.hpp"

namespace tw::gateway {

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

}  // namespace tw::gateway
