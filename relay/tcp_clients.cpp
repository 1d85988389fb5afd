// Public TCP clients: each mapping's listener, and each client carried over a stream of its
// gateway's tunnel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/internal.hpp"
#include "relay/streams.hpp"
#include "tunnel/message.hpp"
#include "tunnel/settings.hpp"

namespace tw::relay {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// One per pump direction, reused for every read.
constexpr std::size_t kPumpBuffer = tunnel::kPumpBuffer;

// Copies src to dst until src ends or anything fails. True only for an orderly end of src
// with every byte delivered.
asio::awaitable<bool> copyUntilEnd(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                                   const Settings& s) {
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer);
  for (;;) {
    src.set_read_deadline(Clock::now() + s.pumpReadIdle);
    IoResult r = co_await src.read_some(asio::buffer(buf.get(), kPumpBuffer));
    if (r.ec) co_return r.ec == asio::error::eof;
    if (r.n == 0) continue;
    dst.set_write_deadline(Clock::now() + s.pumpWriteTimeout);
    IoResult w = co_await tunnel::writeAll(dst, asio::buffer(buf.get(), r.n));
    counter.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
    if (w.ec || w.n < r.n) co_return false;
  }
}

}  // namespace

asio::awaitable<void> Relay::acceptClients(std::shared_ptr<Listener> l) {
  for (;;) {
    auto [ec, sock] = co_await l->acceptor->async_accept(kUse);
    if (l->stopped || closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      asio::steady_timer pause(l->ex, std::chrono::milliseconds(100));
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
    // The client's socket moves to the tunnel's thread, beside the stream it is pumped to.
    error_code e;
    const tcp protocol = sock.local_endpoint(e).protocol();
    const auto fd = sock.release(e);
    if (e) continue;
    tcp::socket moved(t->ex);
    moved.assign(protocol, fd, e);
    if (e) continue;
    l->clients.fetch_add(1);
    spawn(t->ex, serveClient(l, t, std::move(moved)));
  }
}

asio::awaitable<void> Relay::serveClient(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                         tcp::socket sock) {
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
  // on as a half-close (FIN on the stream, shutdown of sending on the client); any failure
  // resets the client and closes the stream, which ends the other direction too.
  auto up = [&]() -> asio::awaitable<void> {
    if (co_await copyUntilEnd(*stream, *client, stats.bytes_to_gateway, settings_)) {
      // The client has finished sending; the answer may still be on its way.
      stream->close_write();
    } else {
      abortClient(*client);
      stream->reset();
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    if (co_await awaitAck(*stream, settings_.openTimeout)) {
      stats.refused.fetch_add(1, std::memory_order_relaxed);
      abortClient(*client);
      stream->reset();
      co_return;
    }
    accepted = true;
    stats.opened.fetch_add(1, std::memory_order_relaxed);
    stats.open.fetch_add(1, std::memory_order_relaxed);
    const bool clean = co_await copyUntilEnd(*client, *stream, stats.bytes_from_gateway, settings_);
    // A stream that ends because its tunnel went away is no orderly end.
    if (clean && !t->session->is_closed()) {
      error_code ec;
      client->stream().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      abortClient(*client);
      stream->reset();
    }
  };
  co_await (up() && down());
  if (accepted) stats.open.fetch_sub(1, std::memory_order_relaxed);
  client->close();
  stream->close();
}

}  // namespace tw::relay
