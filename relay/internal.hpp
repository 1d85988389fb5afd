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
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/socket_conn.hpp"
#include "mux/session.hpp"
#include "relay/relay.hpp"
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
};

struct MappingStats {
  std::atomic<std::int64_t> opened{0};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> bytes_to_gateway{0};
  std::atomic<std::int64_t> bytes_from_gateway{0};
  std::atomic<std::int64_t> refused{0};     // the gateway refused the stream or did not answer
  std::atomic<std::int64_t> offline{0};     // no tunnel for the mapping's gateway
  std::atomic<std::int64_t> over_limit{0};  // the mapping's client bound was reached
};

struct Relay::Listener {
  Mapping mapping;
  asio::any_io_executor ex;  // its own strand
  std::optional<tcp::acceptor> acceptor;
  std::optional<udp::socket> socket;
  std::uint16_t port = 0;
  MappingStats stats;
  std::atomic<std::size_t> clients{0};
  // UDP: one flow per client address. On `ex` only, like `stopped`.
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  bool stopped = false;
};

// One UDP client address and its stream. Everything but `from` is used on the tunnel's strand.
struct Relay::Flow {
  Flow(udp::endpoint from, asio::any_io_executor ex) : from(from), ex(ex), wake(ex) {}

  void push(std::vector<unsigned char> d, std::size_t limit) {
    if (ended || queue.size() >= limit) return;  // a datagram lost, as UDP may lose it
    queue.push_back(std::move(d));
    wake.cancel();
  }
  void end() {
    if (ended) return;
    ended = true;
    wake.cancel();
    if (conn) conn->close();
  }

  const udp::endpoint from;
  const asio::any_io_executor ex;
  asio::steady_timer wake;  // the sender's idle wait; cancelled to wake it
  std::deque<std::vector<unsigned char>> queue;
  std::shared_ptr<Conn> conn;
  TimePoint last = Clock::now();
  bool ended = false;
};

}  // namespace tw::relay
