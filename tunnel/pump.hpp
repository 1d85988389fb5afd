// The per-direction payload pump of a served stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/conn.hpp"

namespace tw::tunnel {

// Copies from src to dst until the first failure or short write, adding the bytes that dst
// accepted to `counter` (also those of a failed write). Before every read src gets a read
// deadline of now + settings.pumpReadIdle, before every write dst a write deadline of now +
// settings.pumpWriteTimeout. For "tcp" an empty read writes nothing and dst gets every byte
// through writeAll; for "udp" each read is one datagram and becomes exactly one write_some
// on dst (a local UDP socket or a DatagramConn), empty ones included. Data that arrives
// together with a read failure is dropped. Closes nothing. `protocol` is read at the call.
boost::asio::awaitable<void> copyPackets(Conn& dst, Conn& src, std::atomic<std::int64_t>& counter,
                                         std::string_view protocol);

}  // namespace tw::tunnel
