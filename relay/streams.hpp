// Opening a stream towards a gateway: SYN, the open record, then the gateway's ack.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "mux/session.hpp"

namespace tw::relay {

// Opens a stream with its open record in the opening frame, without waiting for the
// multiplexer's ACK; the gateway's ack (or its refusal) is left to the caller. On the
// session's strand.
boost::asio::awaitable<mux::StreamResult> openStream(mux::Session& session, std::int64_t mapping,
                                                     std::string protocol);

// Reads the gateway's ack on a stream from openStream within `ackLimit` (zero: no limit):
// nothing for an acknowledged stream, else ErrUnauthorized for a refusal or the failure, with
// the stream closed. On the session's strand.
boost::asio::awaitable<boost::system::error_code> awaitAck(mux::Stream& stream,
                                                           std::chrono::milliseconds ackLimit = {});

// Opens a stream, writes open and reads the ack within `ackLimit` (zero: no limit): the
// stream when it was acknowledged, else ErrUnauthorized for a refusal or the failure, with the
// stream closed. On the session's strand.
boost::asio::awaitable<mux::StreamResult> connectStream(mux::Session& session, std::int64_t mapping,
                                                        std::string protocol,
                                                        std::chrono::milliseconds ackLimit = {});

}  // namespace tw::relay
