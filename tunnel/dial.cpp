/*
 * Opens one tunnel in strict sequence: argument checks, the TLS connection, one hello and one ack,
 * then a multiplexer session handed to a peer. A failure at any step returns an error with a null
 * peer, and once the connection exists it is closed first. Only a started peer is returned with an
 * empty error.
 */
#include "tunnel/dial.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/errors.hpp"
#include "mux/session.hpp"
#include "tunnel/message.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;
using Result = std::pair<error_code, std::shared_ptr<GatewayPeer>>;

asio::awaitable<Result> Dial(CancelScope& ctx, std::string address, std::string serverName,
                             const TlsSettings* config, std::string gateway, std::string token,
                             Targets targets, Settings settings,
                             std::shared_ptr<StreamBudget> budget, TaskFailureSink onTaskFailure) {
  if (config == nullptr || config->insecure_skip_verify || serverName.empty())
    co_return Result{errc::verified_tls_hostname_required, nullptr};
  if (auto ec = validateTargets(targets)) co_return Result{ec, nullptr};

  // The settings are copied: the minimum version and the server name are set per dial.
  RelayConnect tls =
      co_await connectRelay(ctx, address, serverName, *config, settings.relayConnectTimeout);
  if (tls.ec) co_return Result{tls.ec, nullptr};
  auto conn = tls.conn;

  // One deadline spans the hello and the ack, so a slow write leaves less time for the answer.
  conn->set_deadline(Clock::now() + settings.handshakeTimeout);
  if (co_await message(*conn, Hello{std::move(gateway), std::move(token)})) {
    conn->close();
    co_return Result{ErrUnavailable, nullptr};
  }
  Ack ack;
  // A failed read and a refusal end alike, as ErrUnauthorized.
  if (co_await readMessage(*conn, ack) || !ack.OK) {
    conn->close();
    co_return Result{ErrUnauthorized, nullptr};
  }
  // Lifted before the multiplexer takes over, or the handshake's limit would cut off a working
  // tunnel.
  conn->set_deadline(kNoDeadline);

  // The multiplexer reads from the first byte after the ack frame.
  auto ex = co_await asio::this_coro::executor;
  mux::Config muxSettings = mux::muxConfig();
  // Copied, because the peer takes the original by move below.
  muxSettings.on_task_failure = onTaskFailure;
  auto session = mux::Session::server(conn, std::move(muxSettings), ex);
  if (!session) {
    conn->close();
    co_return Result{ErrUnavailable, nullptr};
  }
  auto peer = std::make_shared<GatewayPeer>(ex, std::move(*session), conn, std::move(targets),
                                            settings, std::move(budget), std::move(onTaskFailure));
  peer->start();
  co_return Result{{}, std::move(peer)};
}

}  // namespace tw::tunnel
