#include "tunnel/local.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/errors.hpp"
#include "base/netaddr.hpp"
#include "base/socket_conn.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

bool endpointOf(const Target& target, asio::ip::address& ip, unsigned short& port) {
  auto hp = net::split_host_port(target.Address);
  if (!hp) return false;
  auto p = net::parse_int(hp->port);
  auto a = net::parse_ip(hp->host);
  if (!p || *p < 1 || *p > 65535 || !a) return false;
  ip = *a;
  port = static_cast<unsigned short>(*p);
  return true;
}

asio::awaitable<LocalDial> dialTcp(asio::any_io_executor ex, tcp::endpoint ep,
                                   std::chrono::milliseconds timeout) {
  // The time-out cancels the connect: one timer and one wait, without a parallel group's
  // tasks. The timer's handler may run after this frame has gone (it fired just as the
  // connect completed), so it holds the socket itself.
  auto sock = std::make_shared<tcp::socket>(ex);
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([sock, timedOut](error_code ec) {
    if (ec) return;
    *timedOut = true;
    error_code ignored;
    sock->cancel(ignored);
  });
  auto [ec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (*timedOut) co_return LocalDial{errc::timed_out, nullptr};
  if (ec) co_return LocalDial{ec, nullptr};
  // The pump forwards what each frame brings at once; Nagle would hold a request's second
  // piece back until the target acknowledged the first (about 40 ms of delayed ACK).
  error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);
  sock->set_option(asio::socket_base::send_buffer_size(kLocalSendBuffer), ignored);
  co_return LocalDial{{}, SocketConn<tcp::socket>::make(std::move(*sock))};
}

asio::awaitable<LocalDial> failed(error_code ec) {
  co_return LocalDial{ec, nullptr};
}

asio::awaitable<LocalDial> dialUdp(asio::any_io_executor ex, udp::endpoint ep) {
  // Connecting a UDP socket only fixes its peer; nothing goes on the wire.
  udp::socket sock(ex);
  error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return LocalDial{ec, nullptr};
  co_return LocalDial{{}, SocketConn<udp::socket>::make(std::move(sock))};
}

}  // namespace

asio::awaitable<LocalDial> dialLocal(asio::any_io_executor ex, const Target& target,
                                     std::chrono::milliseconds timeout) {
  // Decided before the first suspension, so the caller's target need not outlive the call.
  asio::ip::address ip;
  unsigned short port = 0;
  if (!endpointOf(target, ip, port) || (target.Protocol != "tcp" && target.Protocol != "udp"))
    return failed(errc::invalid_local_target);
  if (target.Protocol == "udp") return dialUdp(ex, {ip, port});
  // The connect runs as its own task with no cancellation slot, so that nothing but the
  // time-out interrupts it; a peer closing meanwhile drops the new connection afterwards.
  return asio::co_spawn(
      ex, dialTcp(ex, {ip, port}, timeout),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

void shutdownSend(Conn& local) {
  if (auto* tcpConn = dynamic_cast<SocketConn<tcp::socket>*>(&local)) {
    error_code ignored;
    tcpConn->stream().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

void abortLocal(const std::shared_ptr<Conn>& local) {
  if (auto tcpConn = std::dynamic_pointer_cast<SocketConn<tcp::socket>>(local)) {
    asio::dispatch(tcpConn->get_executor(), [tcpConn] {
      // A zero linger turns the close into a reset.
      error_code ignored;
      tcpConn->stream().set_option(asio::socket_base::linger(true, 0), ignored);
      tcpConn->close();
    });
    return;
  }
  local->close();
}

}  // namespace tw::tunnel
