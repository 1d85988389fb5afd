// The verified TLS connection to a relay: name resolution, TCP connect and handshake under
// one time limit and the caller's cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/event.hpp"
#include "base/socket_conn.hpp"
#include "base/tls.hpp"
#include "base/tls_socket.hpp"

namespace tw::tunnel {

// Asio's TLS stream as a connection, for test relays that script a relay's misbehaviour.
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using TlsConn = SocketConn<TlsStream>;

struct RelayConnect {
  boost::system::error_code ec;  // "TLS relay unavailable" for every failure
  std::shared_ptr<TlsSocket> conn;
};

// Resolves `address` (host:port; a name may give several addresses, tried in turn), connects
// and completes a TLS handshake (TLS 1.2 at least, chain verified against the settings' roots,
// the certificate valid for `serverName`), all within `limit` and abandoned when `ctx` is
// cancelled. Nothing is left open on failure. The connection lives on the calling
// coroutine's executor.
boost::asio::awaitable<RelayConnect> connectRelay(CancelScope& ctx, std::string address,
                                                  std::string serverName, TlsSettings config,
                                                  std::chrono::nanoseconds limit);

}  // namespace tw::tunnel
