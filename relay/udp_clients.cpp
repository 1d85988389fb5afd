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

// The way back to one client: each write is one datagram sent from the mapping's public
// socket, on the listener's strand. A write never waits. A datagram that would take what
// waits for the socket over the mapping's bound is dropped, as UDP may drop it; either way
// the write reports it taken, so that the pump goes on.
class ClientSink final : public Conn {
 public:
  ClientSink(std::shared_ptr<Relay::Listener> l, udp::endpoint to, std::size_t limit)
      : l_(std::move(l)), to_(to), limit_(limit) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override {
    co_return IoResult{asio::error::operation_not_supported, 0};
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
    send(b);
    co_return IoResult{{}, b.size()};
  }
  void close() override {}
  void set_read_deadline(TimePoint) override {}
  void set_write_deadline(TimePoint) override {}
  std::string remote_address() const override {
    return to_.address().to_string() + ":" + std::to_string(to_.port());
  }

 private:
  void send(asio::const_buffer b) {
    const std::size_t cost = b.size() + kDatagramCost;
    if (l_->sending.fetch_add(cost, std::memory_order_relaxed) + cost > limit_) {
      l_->sending.fetch_sub(cost, std::memory_order_relaxed);
      l_->stats.dropped_send_queue.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto d = std::make_shared<std::vector<unsigned char>>(
        static_cast<const unsigned char*>(b.data()),
        static_cast<const unsigned char*>(b.data()) + b.size());
    asio::post(l_->ex, [l = l_, d, to = to_, cost] {
      auto sent = [l, d, cost](error_code, std::size_t) {
        l->sending.fetch_sub(cost, std::memory_order_relaxed);
      };
      if (l->stopped) return sent({}, 0);
      l->socket->async_send_to(asio::buffer(*d), to, std::move(sent));
    });
  }

  const std::shared_ptr<Relay::Listener> l_;
  const udp::endpoint to_;
  const std::size_t limit_;
};

}  // namespace

asio::awaitable<void> Relay::receiveDatagrams(std::shared_ptr<Listener> l) {
  // One more byte than any datagram that can be framed, to tell those apart.
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(tunnel::kMaxDatagram + 1);
  udp::endpoint from;
  MappingStats& stats = l->stats;
  for (;;) {
    auto [ec, n] = co_await l->socket->async_receive_from(
        asio::buffer(buf.get(), tunnel::kMaxDatagram + 1), from, kUse);
    if (l->stopped || closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of memory and the like: pause instead of spinning.
      asio::steady_timer pause(l->ex, settings_.acceptRetryPause);
      co_await pause.async_wait(kUse);
      continue;
    }
    if (n > tunnel::kMaxDatagram) {
      stats.dropped_oversized.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::shared_ptr<Flow> f;
    if (auto it = l->flows.find(from); it != l->flows.end()) {
      f = it->second;
    } else {
      if (l->flows.size() >= settings_.maxUdpFlows) {
        stats.over_limit.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto t = tunnelFor(l->mapping.gateway);
      if (!t) {
        stats.offline.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto share = streamFor(*l, *t);
      if (!share) continue;
      f = std::make_shared<Flow>(from, t->ex, l->queued);
      l->flows.emplace(from, f);
      spawn(t->ex, runFlow(l, t, f, std::move(*share)));
    }
    // Charged here, before the datagram is copied: what a gateway that drains slower than its
    // clients send leaves queued is bounded per address and per mapping, wherever it waits.
    // Only this strand adds to either count, so a check that passes stays true.
    const std::size_t cost = n + kDatagramCost;
    if (f->queued.load(std::memory_order_relaxed) + cost > settings_.udpQueuePerAddress) {
      stats.dropped_address_queue.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (l->queued->load(std::memory_order_relaxed) + cost > settings_.udpQueuePerMapping) {
      stats.dropped_mapping_queue.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    f->queued.fetch_add(cost, std::memory_order_relaxed);
    l->queued->fetch_add(cost, std::memory_order_relaxed);
    asio::post(f->ex, [f, d = std::vector<unsigned char>(buf.get(), buf.get() + n)]() mutable {
      f->push(std::move(d));
    });
  }
  for (auto& [ep, f] : l->flows) asio::post(f->ex, [f = f] { f->end(); });
  l->flows.clear();
}

asio::awaitable<void> Relay::runFlow(std::shared_ptr<Listener> l, std::shared_ptr<Tunnel> t,
                                     std::shared_ptr<Flow> f, StreamShares::Share share) {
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
  f->activity.last = Clock::now();
  stats.opened.fetch_add(1, std::memory_order_relaxed);
  stats.open.fetch_add(1, std::memory_order_relaxed);

  // Towards the gateway: the queue the listener fills, until the address stays silent both
  // ways for the idle limit.
  auto up = [&]() -> asio::awaitable<void> {
    while (!f->ended) {
      if (f->queue.empty()) {
        const TimePoint idleEnd = f->activity.last + settings_.udpIdle;
        if (Clock::now() >= idleEnd) break;
        f->wake.expires_at(idleEnd);
        co_await f->wake.async_wait(kUse);
        continue;
      }
      // Still charged while it is written: it is held until then.
      const std::vector<unsigned char> d = std::move(f->queue.front());
      f->queue.pop_front();
      f->activity.last = Clock::now();
      conn->set_write_deadline(Clock::now() + settings_.pumpWriteTimeout);
      IoResult w = co_await conn->write_some(asio::buffer(d));
      f->release(Flow::cost(d));
      stats.bytes_to_gateway.fetch_add(static_cast<std::int64_t>(w.n), std::memory_order_relaxed);
      if (w.ec) break;
    }
    f->end();
  };
  // Towards the client: the gateway's datagram pump, into the public socket.
  auto down = [&]() -> asio::awaitable<void> {
    ClientSink sink(l, f->from, settings_.udpSendQueuePerMapping);
    co_await tunnel::copyPackets(sink, *conn, stats.bytes_from_gateway, "udp", pumpLimits_,
                                 &f->activity, t->buffers);
    f->end();
  };
  co_await (up() && down());
  stats.open.fetch_sub(1, std::memory_order_relaxed);
  conn->close();
  forget();
}

}  // namespace tw::relay
