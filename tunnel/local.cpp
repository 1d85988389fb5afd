#include "tunnel/local.hpp"

#if !defined(_WIN32)
#include <sys/socket.h>

#include <cerrno>
#endif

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

#if !defined(_WIN32)
enum class Connect { done, pending, failed };

// Starts the connect and asks once more at once whether it has completed. A non-blocking
// connect answers "in progress" even when the handshake finished inside the call, as it does
// for a target on this host; the second call then says so, and the dial needs no wait on the
// reactor, nor the system calls that would register and check that wait.
Connect connectNow(tcp::socket& sock, const tcp::endpoint& ep, error_code& ec) {
  const int fd = sock.native_handle();
  const auto len = static_cast<socklen_t>(ep.size());
  if (::connect(fd, ep.data(), len) == 0) return Connect::done;
  if (errno == EINPROGRESS || errno == EINTR) {
    if (::connect(fd, ep.data(), len) == 0 || errno == EISCONN) return Connect::done;
    if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR) return Connect::pending;
  }
  ec = error_code(errno, boost::system::system_category());
  return Connect::failed;
}
#endif

// Waits for the connect to end, at most `timeout`. The time-out cancels the wait: one timer
// and one wait, without a parallel group's tasks. The timer's handler may run after this frame
// has gone (it fired just as the connect completed), so it holds the socket itself.
asio::awaitable<error_code> connectWithin(std::shared_ptr<tcp::socket> sock, tcp::endpoint ep,
                                          std::chrono::milliseconds timeout) {
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer timer(sock->get_executor(), timeout);
  timer.async_wait([sock, timedOut](error_code ec) {
    if (ec) return;
    *timedOut = true;
    error_code ignored;
    sock->cancel(ignored);
  });
#if !defined(_WIN32)
  // The connect is under way: writable means it has ended, and the socket's error says how.
  (void)ep;
  auto [ec] =
      co_await sock->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock->native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) ec = error_code(err, boost::system::system_category());
  }
#else
  auto [ec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
#endif
  timer.cancel();
  if (*timedOut) co_return errc::timed_out;
  co_return ec;
}

// Nagle off and a bounded send buffer, then the connection is ready for the pumps.
LocalDial adopt(tcp::socket& sock) {
  // The pump forwards what each frame brings at once; Nagle would hold a request's second
  // piece back until the target acknowledged the first (about 40 ms of delayed ACK).
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::send_buffer_size(kLocalSendBuffer), ignored);
  return LocalDial{{}, SocketConn<tcp::socket>::make(std::move(sock))};
}

asio::awaitable<LocalDial> ready(LocalDial dial) {
  co_return dial;
}

// The rest of a dial that could not complete at once.
asio::awaitable<LocalDial> finishTcp(std::shared_ptr<tcp::socket> sock, tcp::endpoint ep,
                                     std::chrono::milliseconds timeout) {
  if (auto ec = co_await connectWithin(sock, ep, timeout)) co_return LocalDial{ec, nullptr};
  co_return adopt(*sock);
}

asio::awaitable<LocalDial> dialTcp(asio::any_io_executor ex, tcp::endpoint ep,
                                   std::chrono::milliseconds timeout) {
  auto sock = std::make_shared<tcp::socket>(ex);
  // Non-blocking from the start: the connect and the connection's own non-blocking calls
  // then need no further system call to switch the mode.
  error_code ec;
  sock->open(ep.protocol(), ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) return ready(LocalDial{ec, nullptr});
#if !defined(_WIN32)
  // A target on this host has accepted by the time the connect returns, as a rule: then the
  // dial is over before the caller waits, and needs no task of its own.
  switch (connectNow(*sock, ep, ec)) {
    case Connect::done:
      return ready(adopt(*sock));
    case Connect::failed:
      return ready(LocalDial{ec, nullptr});
    case Connect::pending:
      break;
  }
#endif
  // The wait runs as its own task with no cancellation slot, so that nothing but the time-out
  // interrupts it; a peer closing meanwhile drops the new connection afterwards.
  return asio::co_spawn(
      ex, finishTcp(std::move(sock), ep, timeout),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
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
    return ready(LocalDial{errc::invalid_local_target, nullptr});
  if (target.Protocol == "udp") return dialUdp(ex, {ip, port});
  return dialTcp(std::move(ex), {ip, port}, timeout);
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
