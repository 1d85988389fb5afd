// Tunnel messages: the JSON records of the relay handshake and of every stream's opening,
// each carried in one message frame (a 2-byte big-endian body length, then 1..4096 bytes of
// JSON).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/conn.hpp"

namespace tw::tunnel {

// The records with text fields have constructors on purpose: GCC 12 destroys an aggregate
// temporary twice when it is built inside a co_await expression, as in
// co_await message(conn, Hello{id, token}); a constructor call is handled correctly.

// Gateway to relay, once per TLS connection.
struct Hello {
  Hello() = default;
  Hello(std::string gatewayID, std::string token)
      : GatewayID(std::move(gatewayID)), Token(std::move(token)) {}

  std::string GatewayID;  // "gateway_id"
  std::string Token;      // "token"
};

// Relay to gateway after hello; gateway to relay once a stream's local connection is made.
struct Ack {
  bool OK = false;  // "ok"; anything but true is a refusal
};

// Relay to gateway, the first frame of every stream.
struct Open {
  Open() = default;
  Open(std::int64_t mappingID, std::string protocol)
      : MappingID(mappingID), Protocol(std::move(protocol)) {}

  std::int64_t MappingID = 0;  // "mapping_id"
  std::string Protocol;        // "protocol"
};

// Compact JSON, members in declaration order.
std::string encode(const Hello& v);
std::string encode(const Ack& v);
std::string encode(const Open& v);

// Fills `v` from a frame body: exactly one JSON value; members matched by exact key, then
// without regard to case; later duplicates win; null or missing members leave the field as
// it was; a body that is only null changes nothing. Wrong types, non-integer or out-of-range
// mapping ids and non-object bodies fail, possibly after filling some fields.
boost::system::error_code decode(std::string_view body, Hello& v);
boost::system::error_code decode(std::string_view body, Ack& v);
boost::system::error_code decode(std::string_view body, Open& v);

// Writes one frame: the length and the body as two separate complete writes. A body over
// 4096 bytes fails with "invalid tunnel message" and writes nothing. Sets no deadline and
// closes nothing.
boost::asio::awaitable<boost::system::error_code> message(Conn& conn, const Hello& v);
boost::asio::awaitable<boost::system::error_code> message(Conn& conn, const Ack& v);
boost::asio::awaitable<boost::system::error_code> message(Conn& conn, const Open& v);

// One frame's bytes, the length and the body together, for a writer that sends them in one
// piece; empty when the body is over 4096 bytes.
std::string messageBytes(const Open& v);

// Reads exactly one frame and nothing after it, then decodes it into `v`. A length of 0 or
// over 4096 fails with "invalid tunnel message" before any body byte is read; connection
// failures (the end of the stream included) pass through unchanged.
boost::asio::awaitable<boost::system::error_code> readMessage(Conn& conn, Hello& v);
boost::asio::awaitable<boost::system::error_code> readMessage(Conn& conn, Ack& v);
boost::asio::awaitable<boost::system::error_code> readMessage(Conn& conn, Open& v);

// Writes all of `data`, looping over partial writes. A write that takes 0 bytes without an
// error ends it with the short-write error. The count is what was written, also on failure.
boost::asio::awaitable<IoResult> writeAll(Conn& conn, boost::asio::const_buffer data);

// Reads until `buf` is full; stops at the first failure.
boost::asio::awaitable<boost::system::error_code> readFull(Conn& conn,
                                                           boost::asio::mutable_buffer buf);

}  // namespace tw::tunnel
