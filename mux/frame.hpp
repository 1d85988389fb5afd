// The 12-byte frame header that starts every frame on a multiplexed connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tw::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;
// Both ends start every stream with this send and receive window.
inline constexpr std::uint32_t kInitialWindow = 262144;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flag {
// Each flag is a bit of its own, so one frame can carry several: syn and fin together are 0x0005.
inline constexpr std::uint16_t syn = 0x0001;
inline constexpr std::uint16_t ack = 0x0002;
inline constexpr std::uint16_t fin = 0x0004;
inline constexpr std::uint16_t rst = 0x0008;
}  // namespace flag

namespace go_away_code {
inline constexpr std::uint32_t normal = 0;
inline constexpr std::uint32_t protocol_error = 1;
inline constexpr std::uint32_t internal_error = 2;
}  // namespace go_away_code

// Holds the fields in host byte order; encode and decode convert to and from the wire order.
struct Header {
  std::uint8_t version = kVersion;
  std::uint8_t type = 0;  // raw: a received header may carry any value
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  Header() = default;
  Header(FrameType t, std::uint16_t f, std::uint32_t id, std::uint32_t len)
      : type(static_cast<std::uint8_t>(t)), flags(f), stream_id(id), length(len) {}

  // Given several bits, this is true when at least one of them is set, not only when all are.
  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// Multi-byte fields go out with the high byte first, and the casts keep the low eight bits of each
// shift: stream id 0x01020304 becomes the bytes 01 02 03 04 at offsets 4 to 7.
inline HeaderBytes encode(const Header& h) {
  return {h.version,
          h.type,
          static_cast<std::uint8_t>(h.flags >> 8),
          static_cast<std::uint8_t>(h.flags),
          static_cast<std::uint8_t>(h.stream_id >> 24),
          static_cast<std::uint8_t>(h.stream_id >> 16),
          static_cast<std::uint8_t>(h.stream_id >> 8),
          static_cast<std::uint8_t>(h.stream_id),
          static_cast<std::uint8_t>(h.length >> 24),
          static_cast<std::uint8_t>(h.length >> 16),
          static_cast<std::uint8_t>(h.length >> 8),
          static_cast<std::uint8_t>(h.length)};
}

// Needs kHeaderSize readable bytes at p. It checks no values, so the caller must judge the version
// and type itself.
inline Header decode(const std::uint8_t* p) {
  auto u32 = [](const std::uint8_t* q) {
    // Each byte is widened before the shift; a plain uint8_t would become a signed int, and 0x80
    // or more shifted by 24 would not fit in it.
    return std::uint32_t{q[0]} << 24 | std::uint32_t{q[1]} << 16 | std::uint32_t{q[2]} << 8 |
           std::uint32_t{q[3]};
  };
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = static_cast<std::uint16_t>(std::uint16_t{p[2]} << 8 | p[3]);
  h.stream_id = u32(p + 4);
  h.length = u32(p + 8);
  return h;
}

}  // namespace tw::mux
