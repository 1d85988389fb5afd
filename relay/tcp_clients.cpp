// Public TCP clients: each mapping's listener, and each client carried over a stream of its
// gateway's tunnel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/internal.hpp"
#include "relay/streams.hpp"
#include "tunnel/pump.hpp"

namespace tw::relay {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

asio::awaitable<void> Relay::acceptClients(std::shared_ptr<Listener> l) {
  for (;;) {
    auto [ec, sock] = co_await l->acceptor->async_accept(kUse);
    if (l->stopped || closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      asio::steady_timer pause(l->ex, settings_.acceptRetryPause);
      co_await pause.async_wait(kUse);
      continue;
    }
    auto t = tunnelFor(l->mapping.gateway);
    if (!t) {
      l->stats.offline.fetch_add(1, std::memory_order_relaxed);
      abortSocket(sock);
      continue;
    }
    if (l->clients.load() >= settings_.maxTcpClients) {
      l->stats.over_limit.fetch_add(1, std::memory_order_relaxed);
      abortSocket(sock);
      continue;
    }
    // Before the share: a stream is cheap to give back, a descriptor is what runs out.
    server::DescriptorBudget::Hold descriptor = descriptors_.hold();
    if (!descriptor) {
      l->stats.descriptors.fetch_add(1, std::memory_order_relaxed);
      abortSocket(sock);
      continue;
    }
    auto share = streamFor(*l, *t);
    if (!share) {
      abortSocket(sock);
      continue;
    }
    // The client's socket moves to the tunnel's thread, beside the stream it is pumped to.
    error_code e;
    const tcp protocol = sock.local_endpoint(e).protocol();
    const auto fd = sock.release(e);
    if (e) continue;
    tcp::socket moved(t->ex);
    moved.assign(protocol, fd, e);
    if (e) continue;
    l->clients.fetch_add(1);
    spawn(t->ex, serveClient(l, t, std::move(moved), std::move(descriptor), std::move(*share)));
  }
}

asio::awaitable<void> Relay::serveClient(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                         tcp::socket sock,
                                         server::DescriptorBudget::Hold descriptor,
                                         StreamShares::Share share) {
  struct Release {
    Listener& l;
    ~Release() { l.clients.fetch_sub(1); }
  } release{*l};
  MappingStats& stats = l->stats;

  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // One switch to non-blocking serves both Asio's operations and the pumps' own calls.
  sock.non_blocking(true, ignored);
  auto client = TcpConn::make(std::move(sock));
  mux::StreamResult r = co_await openStream(*t->session, l->mapping.id, "tcp");
  if (r.ec) {
    stats.refused.fetch_add(1, std::memory_order_relaxed);
    abortClient(*client);
    co_return;
  }
  std::shared_ptr<mux::Stream> stream = r.stream;
  bool accepted = false;

  // What the client sends may follow the open at once, so a client that speaks first waits
  // no round trip for the ack; the answer flows once the ack has come. A refusal resets the
  // client, which ends both directions. Each direction ends on its own: an orderly end passes
  // on as a half-close (FIN on the stream, shutdown of sending on the client); any failure,
  // or a stream that moved nothing either way for the idle limit, resets the client and the
  // stream, which ends the other direction too.
  bool ending = false;
  auto cutOff = [&] {
    if (std::exchange(ending, true)) return;
    abortClient(*client);
    stream->reset();
  };
  tunnel::PumpActivity activity;
  asio::steady_timer idle(t->ex);
  int running = 2;
  auto ended = [&] {
    if (--running == 0) idle.cancel();
  };
  auto up = [&]() -> asio::awaitable<void> {
    const tunnel::PumpEnd end = co_await tunnel::copyPackets(
        *stream, *client, stats.bytes_to_gateway, "tcp", pumpLimits_, &activity, t->buffers);
    if (end == tunnel::PumpEnd::endOfStream) {
      // The client has finished sending; the answer may still be on its way.
      stream->close_write();
    } else {
      cutOff();
    }
    ended();
  };
  auto down = [&]() -> asio::awaitable<void> {
    if (co_await awaitAck(*stream, settings_.openTimeout)) {
      stats.refused.fetch_add(1, std::memory_order_relaxed);
      cutOff();
      ended();
      co_return;
    }
    accepted = true;
    stats.opened.fetch_add(1, std::memory_order_relaxed);
    stats.open.fetch_add(1, std::memory_order_relaxed);
    const tunnel::PumpEnd end = co_await tunnel::copyPackets(
        *client, *stream, stats.bytes_from_gateway, "tcp", pumpLimits_, &activity, t->buffers);
    // A stream that ends because its tunnel went away is no orderly end.
    if (end == tunnel::PumpEnd::endOfStream && !t->session->is_closed()) {
      error_code ec;
      client->stream().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      cutOff();
    }
    ended();
  };
  // Watches for a stream idle both ways, until both pumps have ended.
  auto watch = [&]() -> asio::awaitable<void> {
    while (running > 0) {
      TimePoint due = activity.last + settings_.pumpReadIdle;
      if (Clock::now() >= due) {
        cutOff();
        due = TimePoint::max();  // until the pumps have ended
      }
      idle.expires_at(due);
      co_await idle.async_wait(kUse);
    }
  };
  co_await (up() && down() && watch());
  if (accepted) stats.open.fetch_sub(1, std::memory_order_relaxed);
  client->close();
  stream->close();
}

}  // namespace tw::relay
