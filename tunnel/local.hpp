// Connections to local targets: TCP, or a connected UDP socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

#include "base/conn.hpp"
#include "tunnel/targets.hpp"

namespace tw::tunnel {

struct LocalDial {
  boost::system::error_code ec;
  std::shared_ptr<Conn> conn;  // set on success only
};

// Connects to `target` ("tcp": a TCP connection to its literal IP and port; "udp": a UDP socket
// connected to it) within `timeout` ("i/o timeout" after that). The caller's
// cancellation does not reach the dial: only the time-out ends it early. The connection is a
// SocketConn bound to `ex`, on which it must then be used. The dial starts at the call, on the
// caller's thread, which must be one that may use `ex`; `target` is read there, so a temporary
// is fine.
boost::asio::awaitable<LocalDial> dialLocal(boost::asio::any_io_executor ex, const Target& target,
                                            std::chrono::milliseconds timeout);

// Passes a clean end of stream on to a local TCP target: its reading side ends (FIN) while
// it may still answer. Other connections are left alone. Called on the connection's executor.
void shutdownSend(Conn& local);

// Ends a local connection after a failure; a TCP target sees a reset instead of a clean end,
// so a cut-off request never looks complete. Any thread.
void abortLocal(const std::shared_ptr<Conn>& local);

}  // namespace tw::tunnel
