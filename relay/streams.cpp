#include "relay/streams.hpp"

#include "base/errors.hpp"
#include "tunnel/message.hpp"

namespace tw::relay {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<mux::StreamResult> openStream(mux::Session& session, std::int64_t mapping,
                                              std::string protocol) {
  // The open record rides in the stream's opening frame: no wait for the multiplexer's ACK,
  // one frame instead of three. A refusal shows when the answer is read.
  const std::string open = tunnel::messageBytes(tunnel::Open{mapping, std::move(protocol)});
  if (open.empty()) co_return mux::StreamResult{errc::invalid_tunnel_message, nullptr};
  co_return co_await session.open_with(asio::buffer(open));
}

asio::awaitable<error_code> awaitAck(mux::Stream& stream, std::chrono::milliseconds ackLimit) {
  if (ackLimit.count() > 0) stream.set_read_deadline(Clock::now() + ackLimit);
  tunnel::Ack ack;
  error_code ec = co_await tunnel::readMessage(stream, ack);
  if (!ec && !ack.OK) ec = ErrUnauthorized;
  if (ec) {
    stream.close();
    co_return ec;
  }
  stream.set_read_deadline(kNoDeadline);
  co_return error_code{};
}

asio::awaitable<mux::StreamResult> connectStream(mux::Session& session, std::int64_t mapping,
                                                 std::string protocol,
                                                 std::chrono::milliseconds ackLimit) {
  mux::StreamResult r = co_await openStream(session, mapping, std::move(protocol));
  if (r.ec) co_return r;
  if (error_code ec = co_await awaitAck(*r.stream, ackLimit)) co_return mux::StreamResult{ec, nullptr};
  co_return r;
}

}  // namespace tw::relay
