#include "tunnel/relay_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/errors.hpp"
#include "base/netaddr.hpp"

namespace tw::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

asio::awaitable<error_code> attempt(TlsStream& stream, const std::string& address) {
  auto hp = net::split_host_port(address);
  if (!hp) co_return errc::tls_relay_unavailable;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(std::string(hp->host), std::string(hp->port), use);
  if (rec) co_return rec;
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    auto& sock = stream.next_layer();
    error_code ignored;
    sock.close(ignored);
    std::tie(ec) = co_await sock.async_connect(entry.endpoint(), use);
    if (!ec) break;
  }
  if (ec) co_return ec;
  stream.next_layer().set_option(tcp::no_delay(true), ec);
  std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::client, use);
  co_return ec;
}

}  // namespace

asio::awaitable<RelayConnect> connectRelay(CancelScope& ctx, std::string address,
                                           std::string serverName, TlsSettings config,
                                           std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto sslctx = make_client_context(config);
  TlsStream stream(ex, *sslctx);
  if (ctx.cancelled() || !expect_server_name(stream.native_handle(), serverName))
    co_return RelayConnect{errc::tls_relay_unavailable, nullptr};

  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (attempt(stream, address) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
  error_code ec = outcome.index() == 0 ? std::get<0>(outcome) : error_code(asio::error::timed_out);
  if (ec || ctx.cancelled()) {
    error_code ignored;
    stream.next_layer().close(ignored);
    co_return RelayConnect{errc::tls_relay_unavailable, nullptr};
  }
  co_return RelayConnect{{}, TlsConn::make(std::move(stream))};
}

}  // namespace tw::tunnel
