// One attempt to open and authenticate a tunnel to a relay.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <utility>

#include "base/event.hpp"
#include "base/tls.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/targets.hpp"

namespace tw::tunnel {

// Verified TLS to `address`, hello/ack, then the multiplexer in the server role: returns a
// serving peer, or "verified TLS hostname required", the table's policy error, "TLS relay
// unavailable", ErrUnavailable or ErrUnauthorized. `ctx` aborts the connect and handshake
// only. The tunnel lives on the calling coroutine's executor, which must be a strand.
// Text and table arguments are taken by value: the coroutine outlives the caller's
// temporaries. `settings` are the tunnel's limits (Settings{} outside tests); the peer keeps
// its own copy. `budget`, when given, is the stream budget that the peer shares with the
// process's other tunnels. An exception that escapes a task of the tunnel (its multiplexer's
// or its peer's) ends the tunnel and goes to `onTaskFailure`, if given.
boost::asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<GatewayPeer>>> Dial(
    CancelScope& ctx, std::string address, std::string serverName, const TlsSettings* config,
    std::string gateway, std::string token, Targets targets, Settings settings,
    std::shared_ptr<StreamBudget> budget = nullptr, TaskFailureSink onTaskFailure = {});

}  // namespace tw::tunnel
