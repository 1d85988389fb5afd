/*
 * Takes an accepted socket through TLS set-up, the server handshake and the gateway's Hello,
 * ending in either a gateway id or an error. Watchdog bounds the time: unless disarmed first, it
 * closes the connection when its limit runs out.
 */
#include "relay/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include "base/errors.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The handler shares the state, so the timer and flags outlive the Watchdog if need be, but holds
// the connection weakly so that a pending timer does not keep it alive.
Watchdog::Watchdog(std::shared_ptr<Conn> conn, const asio::any_io_executor& ex,
                   std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(ex)) {
  state_->timer.expires_after(limit);
  // The handler may already be queued when the owner disarms; `armed` settles it.
  state_->timer.async_wait([s = state_, weak = std::weak_ptr<Conn>(conn)](error_code) {
    if (!s->armed) return;
    s->armed = false;
    s->fired = true;
    if (auto c = weak.lock()) c->close();
  });
}

// Does nothing once the timer has fired, so fired keeps its value.
void Watchdog::disarm() {
  if (!state_->armed) return;
  state_->armed = false;
  state_->timer.cancel();
}

std::shared_ptr<TlsConn> makeTlsConn(tcp::socket sock, asio::ssl::context& tls) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  return TlsConn::make(std::move(sock), tls);
}

asio::awaitable<error_code> serverHandshake(TlsConn& conn) {
  co_return co_await conn.handshake(TlsSocket::Role::server);
}

const GatewayCredential* authenticate(const RelayConfig& config, const tunnel::Hello& hello) {
  const GatewayCredential* g = config.gateway(hello.GatewayID);
  // An unknown id still costs one hash, so both refusals take the same work.
  static const GatewayCredential nobody{};
  const bool match = tokenMatches(g ? *g : nobody, hello.Token);
  // A match alone is not enough, since without g it was made against the placeholder.
  return g && match ? g : nullptr;
}

asio::awaitable<HelloCheck> readHello(Conn& conn, const RelayConfig& config) {
  tunnel::Hello hello;
  HelloCheck r;
  r.ec = co_await tunnel::readMessage(conn, hello);
  if (!r.ec) {
    if (const GatewayCredential* g = authenticate(config, hello))
      r.gateway = g->id;
    else
      r.ec = ErrUnauthorized;
  }
  // Reached after a failed read or a refusal too. OPENSSL_cleanse is used because a plain memset
  // before destruction may be optimised away.
  OPENSSL_cleanse(hello.Token.data(), hello.Token.size());
  co_return r;
}

}  // namespace tw::relay
