// The relay's records and helpers that its source files share: tunnels, listeners, UDP flows
// and their counters. Not for the relay's users, who see relay/relay.hpp only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/socket_conn.hpp"
#include "mux/session.hpp"
#include "relay/relay.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/pump_buffers.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using TcpConn = SocketConn<asio::ip::tcp::socket>;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// An abortive close: the client sees a reset, not an orderly end.
template <class Socket>
void abortSocket(Socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::ip::tcp::socket::linger(true, 0), ignored);
  s.close(ignored);
}

inline void abortClient(TcpConn& c) {
  boost::system::error_code ignored;
  c.stream().set_option(asio::ip::tcp::socket::linger(true, 0), ignored);
  c.close();
}

struct Relay::Tunnel {
  std::string gateway;
  std::string remote;
  asio::any_io_executor ex;  // the strand of the session, its streams and clients
  std::shared_ptr<mux::Session> session;
  // The payload buffers of the tunnel's pumps, lent only while bytes move. On `ex` only.
  std::shared_ptr<tunnel::PumpBuffers> buffers = tunnel::PumpBuffers::make();
  // Its streams, shared among the gateway's mappings.
  std::shared_ptr<StreamShares> shares;
  // The order in which hellos were accepted: of two tunnels of one gateway, the later hello
  // wins, whichever of them gets its multiplexer going first.
  std::uint64_t arrival = 0;
};

// The ids of `gateway`'s mappings in `config`.
std::set<std::int64_t> mappingsOf(const RelayConfig& config, const std::string& gateway);

struct MappingStats {
  std::atomic<std::int64_t> opened{0};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> bytes_to_gateway{0};
  std::atomic<std::int64_t> bytes_from_gateway{0};
  std::atomic<std::int64_t> refused{0};       // the gateway refused the stream or did not answer
  std::atomic<std::int64_t> offline{0};       // no tunnel for the mapping's gateway
  std::atomic<std::int64_t> over_limit{0};    // the mapping's client bound was reached
  std::atomic<std::int64_t> descriptors{0};   // the descriptors for public clients were spent
  std::atomic<std::int64_t> tunnel_full{0};   // every stream of the tunnel was taken
  std::atomic<std::int64_t> tunnel_share{0};  // the free streams were kept for other mappings
  // UDP datagrams dropped: over a client address's queue, over the mapping's queue, too
  // large to frame, or over the mapping's bytes waiting to go out to clients.
  std::atomic<std::int64_t> dropped_address_queue{0};
  std::atomic<std::int64_t> dropped_mapping_queue{0};
  std::atomic<std::int64_t> dropped_oversized{0};
  std::atomic<std::int64_t> dropped_send_queue{0};
};

struct Relay::Listener {
  Mapping mapping;
  asio::any_io_executor ex;  // its own strand
  // Where it listens. One that could not be bound (its port still held by the listener it
  // replaces, or by anyone else) is bound later; until then it has no socket. Under the
  // relay's lock, like `bound`, `reported` and `port`; the socket objects are the strand's
  // once the loop runs.
  asio::ip::address address;
  std::uint16_t wanted = 0;  // the port asked for, 0 for any
  bool bound = false;
  bool reported = false;  // a failure to bind was reported, so the success is logged
  std::optional<tcp::acceptor> acceptor;
  std::optional<udp::socket> socket;
  std::uint16_t port = 0;
  MappingStats stats;
  std::atomic<std::size_t> clients{0};
  // UDP: one flow per client address. On `ex` only, like `stopped`.
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  // UDP: the bytes (with kDatagramCost each) that the flows hold towards the gateway, shared
  // with the flows, and those waiting for the public socket towards clients.
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> sending{0};
  bool stopped = false;
};

// One UDP client address and its stream. Everything but `from`, `queued` and `mappingQueued` is
// used on the tunnel's strand. The listener charges each datagram to both counts before it
// hands it over; whoever lets it go (sent, or dropped with the flow) gives the charge back.
struct Relay::Flow {
  Flow(udp::endpoint from, asio::any_io_executor ex,
       std::shared_ptr<std::atomic<std::size_t>> mappingQueued)
      : from(from), ex(ex), wake(ex), mappingQueued(std::move(mappingQueued)) {}
  ~Flow() { drop(); }

  static std::size_t cost(const std::vector<unsigned char>& d) { return d.size() + kDatagramCost; }
  void release(std::size_t n) {
    queued.fetch_sub(n, std::memory_order_relaxed);
    mappingQueued->fetch_sub(n, std::memory_order_relaxed);
  }
  void push(std::vector<unsigned char> d) {
    if (ended) {
      release(cost(d));  // a datagram lost, as UDP may lose it
      return;
    }
    queue.push_back(std::move(d));
    wake.cancel();
  }
  void drop() {
    for (const auto& d : queue) release(cost(d));
    queue.clear();
  }
  void end() {
    if (ended) return;
    ended = true;
    drop();
    wake.cancel();
    if (conn) conn->close();
  }

  const udp::endpoint from;
  const asio::any_io_executor ex;
  asio::steady_timer wake;  // the sender's idle wait; cancelled to wake it
  std::deque<std::vector<unsigned char>> queue;
  std::atomic<std::size_t> queued{0};  // charged for this flow, queued or on their way to it
  const std::shared_ptr<std::atomic<std::size_t>> mappingQueued;
  std::shared_ptr<Conn> conn;
  tunnel::PumpActivity activity;  // the last datagram either way
  bool ended = false;
};

}  // namespace tw::relay
