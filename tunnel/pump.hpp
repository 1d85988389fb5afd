// The per-direction payload pump of a served stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/conn.hpp"
#include "tunnel/pump_buffers.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {

// How a pump ended: its source's clean end of stream (which the caller passes on as a
// half-close), or anything else (which must reach the other side as an abort, never as a
// clean end).
enum class PumpEnd { endOfStream, failed };

// Shared by the two pumps of one stream: the instant at which either last moved a byte. The
// stream is idle only when neither has moved anything for the read idle limit; the caller
// watches that, so that a long one-way transfer is not cut while it flows. Both pumps and the
// watcher run on one strand.
struct PumpActivity {
  TimePoint last = Clock::now();
};

// Copies from src to dst until the source ends, a read or write fails, or a write falls
// short, adding the bytes that dst accepted to `counter` (also those of a failed write).
// Before every write call dst gets a write deadline of now + limits.pumpWriteTimeout, so a
// destination is given up only when it took nothing for that long. Without `activity`, src
// gets a read deadline of now + limits.pumpReadIdle before every read; with it, no read
// deadline is set and every move is stamped there instead. For "tcp" an empty read writes
// nothing, and bytes that come together with a read failure are still delivered: a stream
// has taken them from its buffer and given the credit back. For "udp" each read is one
// datagram and becomes exactly one write_some on dst (a local UDP socket or a DatagramConn),
// empty ones included; a datagram with a failure is dropped. Closes nothing. `protocol` and
// `limits` are read at the call.
//
// The payload buffer comes from `buffers` (the tunnel's pool; without one, the pump keeps its
// own) for each read and goes back once its bytes are written. With `activity`, a source
// that can be waited on without a buffer (a multiplexed stream, a local TCP or UDP socket, a
// DatagramConn over one of those) is waited on first, so that a quiet stream holds no buffer
// at all; an end or failure of that wait ends the pump as the read's would.
boost::asio::awaitable<PumpEnd> copyPackets(Conn& dst, Conn& src,
                                            std::atomic<std::int64_t>& counter,
                                            std::string_view protocol, const Settings& limits,
                                            PumpActivity* activity = nullptr,
                                            std::shared_ptr<PumpBuffers> buffers = nullptr);

}  // namespace tw::tunnel
