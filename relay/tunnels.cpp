// Gateway tunnels: the tunnel listener, each connection's TLS handshake and hello, and the
// authenticated tunnel's multiplexer until it ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "relay/handshake.hpp"
#include "relay/internal.hpp"
#include "tunnel/message.hpp"

namespace tw::relay {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

error_code Relay::listen(const tcp::endpoint& at) {
  auto acc = std::make_unique<tcp::acceptor>(acceptor_ex_);
  error_code ec;
  acc->open(at.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(at, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  port_ = acc->local_endpoint().port();
  acceptor_ = std::move(acc);
  spawn(acceptor_ex_, acceptTunnels());
  return {};
}

asio::awaitable<void> Relay::acceptTunnels() {
  for (;;) {
    // Each tunnel gets a strand of the next worker, so tunnels spread over the threads.
    asio::any_io_executor ex = pick();
    tcp::socket sock(ex);
    auto [ec] = co_await acceptor_->async_accept(sock, kUse);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(acceptor_ex_, settings_.acceptRetryPause);
      co_await pause.async_wait(kUse);
      continue;
    }
    // Until it has authenticated, a connection holds a slot of its source's share.
    error_code e;
    const asio::ip::address source = sock.remote_endpoint(e).address();
    server::Admission::Refusal why{};
    std::optional<server::Admission::Ticket> ticket;
    if (!e) ticket = admission_.admit(source, &why);
    if (!ticket) {
      if (!e)
        (why == server::Admission::Refusal::source_share ? refused_source_share_
                                                         : refused_pool_full_)
            .fetch_add(1, std::memory_order_relaxed);
      abortSocket(sock);
      continue;
    }
    spawn(ex, serveTunnel(std::move(sock), source, std::move(*ticket)));
  }
}

asio::awaitable<void> Relay::serveTunnel(tcp::socket sock, asio::ip::address source,
                                         server::Admission::Ticket ticket) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto conn = makeTlsConn(std::move(sock), *tls_);
  const std::string remote = conn->remote_address();
  Watchdog dog(conn, ex, settings_.handshakeTimeout);
  if (co_await serverHandshake(*conn)) {
    handshake_failures_.fetch_add(1, std::memory_order_relaxed);
    conn->close();
    co_return;
  }
  std::shared_ptr<const RelayConfig> config;
  {
    std::lock_guard lock(mu_);
    config = config_;
  }
  HelloCheck hello = co_await readHello(*conn, *config);
  // Counted before the ack: a gateway dials again only after it has seen the ack of its
  // previous tunnel, so its newer tunnel always has the higher number.
  const std::uint64_t arrival = hello.ec ? 0 : ++hellos_accepted_;
  if (!hello.ec && co_await tunnel::message(*conn, tunnel::Ack{true})) hello.ec = ErrUnavailable;
  if (hello.ec) {
    (hello.ec == ErrUnauthorized ? auth_failures_ : handshake_failures_)
        .fetch_add(1, std::memory_order_relaxed);
    conn->close();
    co_return;
  }
  dog.disarm();
  // From now on the address may use the room kept for known gateways, and a burst of
  // gateways behind it is bounded by the pool rather than by a stranger's share.
  admission_.trust(source);
  ticket.release();

  // The multiplexer reads from the first byte after the ack.
  auto started = mux::Session::client(conn, settings_.mux, ex);
  if (!started) {
    conn->close();
    co_return;
  }
  auto t = std::make_shared<Tunnel>(Tunnel{.gateway = hello.gateway,
                                           .remote = remote,
                                           .ex = ex,
                                           .session = std::move(*started),
                                           .shares = StreamShares::make(settings_.streamShares),
                                           .arrival = arrival});
  std::shared_ptr<Tunnel> replaced;
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    // The configuration may have dropped the gateway while it said hello.
    const GatewayCredential* now = closing_ ? nullptr : config_->gateway(t->gateway);
    const GatewayCredential* then = config->gateway(t->gateway);
    wanted = now && then && now->token_sha256 == then->token_sha256;
    // A tunnel overtaken by the same gateway's newer one is not wanted either.
    if (auto it = tunnels_.find(t->gateway); it != tunnels_.end() && it->second->arrival > arrival)
      wanted = false;
    if (wanted) {
      t->shares->setMappings(mappingsOf(*config_, t->gateway));
      replaced = std::exchange(tunnels_[t->gateway], t);
    }
  }
  if (!wanted) {
    co_await t->session->close();
    co_return;
  }
  tunnels_accepted_.fetch_add(1, std::memory_order_relaxed);
  // A gateway that reconnects replaces its old tunnel.
  if (replaced) replaced->session->shutdown();
  log::line("relay tunnel up: gateway " + t->gateway + " from " + remote);

  // The gateway opens no streams; any that it opens anyway are closed. accept() fails once
  // the session has shut down, which ends the tunnel. Meanwhile the pump buffers that a burst
  // left idle go back, a period after they were last used.
  auto refuseStreams = [&]() -> asio::awaitable<void> {
    for (;;) {
      mux::StreamResult r = co_await t->session->accept();
      if (r.ec) break;
      r.stream->close();
    }
  };
  auto trimBuffers = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(settings_.bufferTrimPeriod);
      auto [ec] = co_await timer.async_wait(kUse);
      if (ec) break;
      t->buffers->trim();
    }
  };
  co_await (refuseStreams() || trimBuffers());
  {
    std::lock_guard lock(mu_);
    if (auto it = tunnels_.find(t->gateway); it != tunnels_.end() && it->second == t)
      tunnels_.erase(it);
  }
  co_await t->session->close();
  log::line("relay tunnel down: gateway " + t->gateway + " from " + remote);
}

std::optional<StreamShares::Share> Relay::streamFor(Listener& l, Tunnel& t) {
  StreamShares::Refusal why{};
  auto share = t.shares->take(l.mapping.id, &why);
  if (!share)
    (why == StreamShares::Refusal::tunnel_full ? l.stats.tunnel_full : l.stats.tunnel_share)
        .fetch_add(1, std::memory_order_relaxed);
  return share;
}

std::shared_ptr<Relay::Tunnel> Relay::tunnelFor(const std::string& gateway) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(gateway);
  if (it == tunnels_.end() || it->second->session->is_closed()) return nullptr;
  return it->second;
}

}  // namespace tw::relay
