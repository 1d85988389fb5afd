// The relay's fixed limits. Passed to each Relay so that tests can shrink them; the program
// always runs with the defaults.
#pragma once

#include <chrono>
#include <cstddef>

#include "mux/config.hpp"
#include "relay/stream_shares.hpp"
#include "server/admission.hpp"

namespace tw::relay {

// What a UDP datagram held in memory costs beyond its bytes (its vector, its allocation, its
// place in a queue): the queues' bounds count it, so that a flood of tiny datagrams is
// bounded too.
inline constexpr std::size_t kDatagramCost = 64;

struct Settings {
  // TLS handshake and the gateway's hello together.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(5)};
  // A stream's open until the gateway's ack.
  std::chrono::milliseconds openTimeout{std::chrono::seconds(5)};
  // A TCP client's stream that moves no byte either way for this long is cut off (a reset
  // both ways); one that moves bytes in one direction only is not idle...
  std::chrono::milliseconds pumpReadIdle{std::chrono::seconds(120)};
  // ...and a pump gives up on a destination that accepts nothing for this long.
  std::chrono::milliseconds pumpWriteTimeout{std::chrono::seconds(10)};
  // A UDP client address without traffic either way for this long loses its stream.
  std::chrono::milliseconds udpIdle{std::chrono::seconds(60)};
  // Connections still in their TLS handshake or hello, each held up to handshakeTimeout: 64 in
  // all, at most 8 from one source (an IPv4 address or an IPv6 /64), and 16 of the 64 only for
  // sources from which a gateway has authenticated before. More are closed at once.
  server::Admission::Limits admission{
      .total = 64, .per_source = 8, .reserved = 16, .remembered = 16384};
  // Per mapping: TCP clients served at once, UDP client addresses with a stream.
  std::size_t maxTcpClients = 1024;
  std::size_t maxUdpFlows = 1024;
  // Descriptors: public TCP clients may use the limit less the reserve, which is kept for the
  // tunnels, the listeners, the admin port and the deployment file; past it they are refused.
  // A limit of 0 takes the process's soft limit when the relay is made, with the reserve of
  // server::DescriptorBudget::forProcess (an eighth, at least 64).
  std::size_t descriptorLimit = 0;
  std::size_t descriptorReserve = 0;  // with a limit given
  // A tunnel's streams, as many as the gateway serves per tunnel, shared among the gateway's
  // mappings: each is kept a few, so that one flooded mapping cannot refuse the others'
  // clients.
  StreamShares::Limits streamShares{.streams = 1024, .kept = 64};
  // UDP datagrams held towards the gateway, in bytes (each with kDatagramCost more): per
  // client address and per mapping. A gateway that drains slower than the clients send makes
  // the rest be dropped (and counted) as they arrive.
  std::size_t udpQueuePerAddress = 256 * 1024;
  std::size_t udpQueuePerMapping = 8 * 1024 * 1024;
  // Per mapping, UDP datagrams from the gateway waiting for the public socket, in bytes.
  std::size_t udpSendQueuePerMapping = 4 * 1024 * 1024;
  // A listener whose port could not be bound is tried again this often, until it is bound or
  // its mapping changes.
  std::chrono::milliseconds listenRetry{std::chrono::seconds(1)};
  // After an accept or receive that failed (out of descriptors and the like), a listener
  // waits this long before it tries again, instead of spinning.
  std::chrono::milliseconds acceptRetryPause{100};
  // A tunnel frees the pump buffers that no pump took for a whole period.
  std::chrono::milliseconds bufferTrimPeriod{std::chrono::seconds(2)};
  // The tunnel's multiplexer, client role. The gateway gets what the protocol gives; the
  // relay's streams towards the clients may grow their windows, so that one fast download is
  // not held back by the time each credit takes to reach the gateway. The session's bound on
  // buffered payload grows by the same amount, so that slow clients can hold as much as before
  // before streams are reset.
  mux::Config mux = [] {
    mux::Config c = mux::muxConfig();
    c.max_grown_stream_window = 4 << 20;
    c.max_window_growth = 16 << 20;
    c.max_session_buffer += c.max_window_growth;
    return c;
  }();
};

}  // namespace tw::relay
