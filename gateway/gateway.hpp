// The gateway routine: start-up checks, then the control loop and the lease check until the
// cancellation scope ends it, then an orderly shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "gateway/agent.hpp"

namespace tw::gateway {

// Fixed time limits of the routine; tests shrink them.
struct GatewaySettings {
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds lease_check_interval = std::chrono::seconds(1);
  // How relays are dialled; empty until the tunnel is wired in.
  Dialer dial;
  SupervisorSettings supervisor;
  // The threads that tunnels are spread over, one io_context each; empty: the routine's own
  // executor.
  std::vector<asio::any_io_executor> tunnel_executors;
};

// Runs until `ctx` is cancelled. A failed start-up check writes its message to the log and
// ends the process with status 1. An exception from the control loop or from any task of the
// routine cancels `ctx`; the routine stops in order and then throws it.
boost::asio::awaitable<void> runGateway(CancelScope& ctx, const GatewaySettings& settings = {});

}  // namespace tw::gateway
