// How the agent reaches the tunnel: the relay dialler that the supervisors use, and the
// tunnel peer seen through the agent's Peer interface.
#pragma once

#include "gateway/agent.hpp"

namespace tw::gateway {

// Dials relays with the tunnel's Dial.
Dialer tunnelDialer();

}  // namespace tw::gateway
