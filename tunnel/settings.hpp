// The tunnel's fixed limits. Users can never change them: production code passes Settings{};
// tests pass a copy with shrunk values to the tunnel they build.
#pragma once

#include <chrono>
#include <cstddef>

namespace tw::tunnel {

struct Settings {
  // Connecting to a local target; nothing else cancels the dial.
  std::chrono::milliseconds localDialTimeout{std::chrono::seconds(5)};
  // A pump gives up on a source that stays silent this long...
  std::chrono::milliseconds pumpReadIdle{std::chrono::seconds(120)};
  // ...and on a destination that accepts nothing for this long.
  std::chrono::milliseconds pumpWriteTimeout{std::chrono::seconds(10)};
  // A relay dial: resolution, TCP connect and TLS handshake together...
  std::chrono::milliseconds relayConnectTimeout{std::chrono::seconds(5)};
  // ...then hello written and ack read.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(5)};
  // A relay-opened stream must deliver its open record within this.
  std::chrono::milliseconds openTimeout{std::chrono::seconds(5)};
  // Streams served at once by one tunnel; more are closed unserved.
  std::size_t maxLiveStreams = 1024;
  // A tunnel frees the pump buffers that no pump took for a whole period, and gives freed
  // memory back to the system, once per period while it has any to give.
  std::chrono::milliseconds memoryTrimPeriod{std::chrono::seconds(2)};
};

// Largest message frame body, in both directions.
inline constexpr std::size_t kMaxMessageBody = 4096;
// Largest UDP payload over IPv4, and so the largest datagram frame payload.
inline constexpr std::size_t kMaxDatagram = 65507;
// Taken by a pump while bytes move; big enough for any datagram.
inline constexpr std::size_t kPumpBuffer = 65535;
// Send buffer of a local TCP connection. Left to itself Linux grows it to about 4 MiB and
// wakes a blocked writer only once a third of it is free, which a slow but steady reader may
// take longer than the pump's write limit to drain. Bounded, the writer sees progress every
// few tens of KiB; the stream window (256 KiB) caps what a stream can deliver anyway.
inline constexpr int kLocalSendBuffer = 128 * 1024;

}  // namespace tw::tunnel
