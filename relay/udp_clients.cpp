// Public UDP clients: each mapping's socket, and one stream of the gateway's tunnel per client
// address.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "relay/internal.hpp"
#include "relay/streams.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/settings.hpp"

namespace tw::relay {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {
// One per pump direction, reused for every read; big enough for any datagram.
constexpr std::size_t kPumpBuffer = tunnel::kPumpBuffer;
}  // namespace

asio::awaitable<void> Relay::receiveDatagrams(std::shared_ptr<Listener> l) {
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer + 1);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await l->socket->async_receive_from(asio::buffer(buf.get(), kPumpBuffer + 1),
                                                          from, kUse);
    if (l->stopped || closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    if (n > tunnel::kMaxDatagram) continue;  // cannot be framed
    std::shared_ptr<Flow> f;
    if (auto it = l->flows.find(from); it != l->flows.end()) {
      f = it->second;
    } else {
      if (l->flows.size() >= settings_.maxUdpFlows) {
        l->stats.over_limit.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto t = tunnelFor(l->mapping.gateway);
      if (!t) {
        l->stats.offline.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      f = std::make_shared<Flow>(from, t->ex);
      l->flows.emplace(from, f);
      spawn(t->ex, runFlow(l, t, f));
    }
    asio::post(f->ex, [f, d = std::vector<unsigned char>(buf.get(), buf.get() + n),
                       limit = settings_.udpQueue]() mutable { f->push(std::move(d), limit); });
  }
  for (auto& [ep, f] : l->flows) asio::post(f->ex, [f = f] { f->end(); });
  l->flows.clear();
}

asio::awaitable<void> Relay::runFlow(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                     std::shared_ptr<Flow> f) {
  MappingStats& stats = l->stats;
  auto forget = [&] {
    f->end();
    asio::post(l->ex, [l, f] {
      if (auto it = l->flows.find(f->from); it != l->flows.end() && it->second == f)
        l->flows.erase(it);
    });
  };
  mux::StreamResult r =
      co_await connectStream(*t->session, l->mapping.id, "udp", settings_.openTimeout);
  if (r.ec || f->ended) {
    if (r.ec) stats.refused.fetch_add(1, std::memory_order_relaxed);
    if (r.stream) r.stream->close();
    forget();
    co_return;
  }
  auto conn = std::make_shared<tunnel::DatagramConn>(r.stream);
  f->conn = conn;
  f->last = Clock::now();
  stats.opened.fetch_add(1, std::memory_order_relaxed);
  stats.open.fetch_add(1, std::memory_order_relaxed);

  auto up = [&]() -> asio::awaitable<void> {
    while (!f->ended) {
      if (f->queue.empty()) {
        const TimePoint idleEnd = f->last + settings_.udpIdle;
        if (Clock::now() >= idleEnd) break;
        f->wake.expires_at(idleEnd);
        co_await f->wake.async_wait(kUse);
        continue;
      }
      std::vector<unsigned char> d = std::move(f->queue.front());
      f->queue.pop_front();
      f->last = Clock::now();
      conn->set_write_deadline(Clock::now() + settings_.pumpWriteTimeout);
      IoResult w = co_await conn->write_some(asio::buffer(d));
      stats.bytes_to_gateway.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
      if (w.ec) break;
    }
    f->end();
  };
  auto down = [&]() -> asio::awaitable<void> {
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(kPumpBuffer);
    for (;;) {
      IoResult rd = co_await conn->read_some(asio::buffer(buf.get(), kPumpBuffer));
      if (rd.ec) break;
      f->last = Clock::now();
      stats.bytes_from_gateway.fetch_add(static_cast<std::int64_t>(rd.n),
                                         std::memory_order_relaxed);
      // The public socket belongs to the listener's strand.
      auto d = std::make_shared<std::vector<unsigned char>>(buf.get(), buf.get() + rd.n);
      asio::post(l->ex, [l, d, to = f->from] {
        if (l->stopped) return;
        l->socket->async_send_to(asio::buffer(*d), to, [d](error_code, std::size_t) {});
      });
    }
    f->end();
  };
  co_await (up() && down());
  stats.open.fetch_sub(1, std::memory_order_relaxed);
  conn->close();
  forget();
}

}  // namespace tw::relay
