// How the agent reaches the tunnel: the relay dialler that the supervisors use, and the
// tunnel peer seen through the agent's Peer interface.
#pragma once

#include <memory>

#include "gateway/agent.hpp"
#include "tunnel/budget.hpp"

namespace tw::gateway {

// Dials relays with the tunnel's Dial. Raises the descriptor limit and gives every tunnel
// that it dials one shared stream budget below it.
Dialer tunnelDialer();
// The same with a given budget, shared by every tunnel that the dialler makes.
Dialer tunnelDialer(std::shared_ptr<tunnel::StreamBudget> budget);

}  // namespace tw::gateway
