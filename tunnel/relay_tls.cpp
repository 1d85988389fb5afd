/*
 * Dials a relay by racing one whole attempt against a timer and the caller's cancel scope; the
 * first to return cancels the other two. The attempt turns the address into endpoints, tries them
 * in order, then names the expected server and shakes hands. The inner steps have their own error
 * codes, but the attempt reduces them to a null connection and the caller gets a single code.
 */
#include "tunnel/relay_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/netaddr.hpp"

namespace tw::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first element of a tuple instead of being thrown.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// The endpoint of an IP literal with a decimal port, which needs no lookup.
std::optional<tcp::endpoint> literal_endpoint(std::string_view host, std::string_view port) {
  auto ip = net::parse_ip(host);
  // Anything but plain digits, such as "https", sends the caller to the resolver instead, as does
  // a number out of range below.
  if (!ip || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  auto n = net::parse_int(port);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return tcp::endpoint(*ip, static_cast<unsigned short>(*n));
}

// Connects `sock` to the first address of `address` that answers.
asio::awaitable<error_code> connect(tcp::socket& sock, const std::string& address) {
  auto hp = net::split_host_port(address);
  if (!hp) co_return errc::tls_relay_unavailable;
  // A literal is not looked up: Asio runs lookups on a thread of its own, which stays for the
  // life of the event loop once started.
  std::vector<tcp::endpoint> endpoints;
  if (auto ep = literal_endpoint(hp->host, hp->port)) {
    endpoints.push_back(*ep);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] =
        co_await resolver.async_resolve(std::string(hp->host), std::string(hp->port), use);
    if (rec) co_return rec;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Stands as the result when the lookup gave no endpoints, since the loop then assigns nothing.
  error_code ec = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    error_code ignored;
    // A failed connect leaves the socket open for that endpoint's address family; once closed,
    // async_connect opens it anew, perhaps for IPv6 after IPv4.
    sock.close(ignored);
    std::tie(ec) = co_await sock.async_connect(ep, use);
    if (!ec) break;
  }
  if (ec) co_return ec;
  sock.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

asio::awaitable<std::shared_ptr<TlsSocket>> attempt(const std::string& address,
                                                    const std::string& serverName,
                                                    asio::ssl::context& sslctx) {
  tcp::socket sock(co_await asio::this_coro::executor);
  if (co_await connect(sock, address)) co_return nullptr;
  auto conn = TlsSocket::make(std::move(sock), sslctx);
  // Must come before the handshake, during which the certificate is checked.
  if (!expect_server_name(conn->native_handle(), serverName)) co_return nullptr;
  // Closed by the caller's cancellation (the limit or the scope) like the connect above.
  if (co_await conn->handshake(TlsSocket::Role::client)) co_return nullptr;
  co_return conn;
}

}  // namespace

asio::awaitable<RelayConnect> connectRelay(CancelScope& ctx, std::string address,
                                           std::string serverName, TlsSettings config,
                                           std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto sslctx = make_client_context(config);
  if (ctx.cancelled()) co_return RelayConnect{errc::tls_relay_unavailable, nullptr};

  asio::steady_timer timer(ex, limit);
  // The attempt borrows both strings and the context from this frame, which stays suspended until
  // all three branches have ended.
  auto outcome = co_await (attempt(address, serverName, *sslctx) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
  std::shared_ptr<TlsSocket> conn;
  if (outcome.index() == 0) conn = std::get<0>(std::move(outcome));
  // The attempt can win and still yield null, or win just as the scope is cancelled; a finished
  // connection is then closed, not handed over.
  if (!conn || ctx.cancelled()) {
    if (conn) conn->close();
    co_return RelayConnect{errc::tls_relay_unavailable, nullptr};
  }
  co_return RelayConnect{{}, std::move(conn)};
}

}  // namespace tw::tunnel
