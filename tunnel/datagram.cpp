#include "tunnel/datagram.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/errors.hpp"
#include "tunnel/message.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel {
namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<Turn::Held> Turn::acquire() {
  if (!busy_) {
    busy_ = true;
    co_return Held(*this);
  }
  if (!handoff_) handoff_.emplace(co_await asio::this_coro::executor, 1);
  ++waiters_;
  co_await handoff_->async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  --waiters_;
  co_return Held(*this);  // handed over: busy_ stayed set
}

void Turn::release() {
  if (waiters_ > 0) {
    handoff_->try_send(error_code{});
  } else {
    busy_ = false;
  }
}

asio::awaitable<IoResult> DatagramConn::read_some(asio::mutable_buffer buf) {
  auto turn = reader_.try_acquire();
  if (!turn) turn.emplace(co_await reader_.acquire());
  if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<unsigned char[]>(kReadAhead);
  while (rend_ - rpos_ < 2) {
    if (auto ec = co_await fill()) co_return IoResult{ec, 0};
  }
  const std::size_t size = std::size_t{rbuf_[rpos_]} << 8 | rbuf_[rpos_ + 1];
  rpos_ += 2;
  if (size > kMaxDatagram) co_return IoResult{errc::oversized_datagram, 0};
  if (buf.size() < size) {
    // Skip the whole datagram so that the next read starts at the next frame.
    if (auto ec = co_await take(nullptr, size)) co_return IoResult{ec, 0};
    co_return IoResult{errc::short_buffer, 0};
  }
  if (rend_ - rpos_ >= size) {
    // The common case for small datagrams: the frame came with an earlier read.
    std::memcpy(buf.data(), rbuf_.get() + rpos_, size);
    rpos_ += size;
    co_return IoResult{{}, size};
  }
  if (auto ec = co_await take(static_cast<unsigned char*>(buf.data()), size))
    co_return IoResult{ec, 0};
  co_return IoResult{{}, size};
}

// Reads more of the stream behind the unread bytes, which move to the front first.
asio::awaitable<error_code> DatagramConn::fill() {
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  IoResult r = co_await stream_->read_some(asio::buffer(rbuf_.get() + rend_, kReadAhead - rend_));
  rend_ += r.n;
  co_return r.ec;
}

// Moves the next n bytes of the stream to dst, or drops them when dst is null. Large
// payloads skip the read-ahead buffer and land in dst directly.
asio::awaitable<error_code> DatagramConn::take(unsigned char* dst, std::size_t n) {
  while (n > 0) {
    if (rpos_ < rend_) {
      std::size_t k = std::min(n, rend_ - rpos_);
      if (dst) {
        std::memcpy(dst, rbuf_.get() + rpos_, k);
        dst += k;
      }
      rpos_ += k;
      n -= k;
    } else if (dst && n >= kReadAhead) {
      IoResult r = co_await stream_->read_some(asio::buffer(dst, n));
      if (r.ec) co_return r.ec;
      dst += r.n;
      n -= r.n;
    } else if (auto ec = co_await fill()) {
      co_return ec;
    }
  }
  co_return error_code{};
}

asio::awaitable<IoResult> DatagramConn::write_some(asio::const_buffer buf) {
  if (buf.size() > kMaxDatagram) co_return IoResult{errc::oversized_datagram, 0};
  auto turn = writer_.try_acquire();
  if (!turn) turn.emplace(co_await writer_.acquire());
  const std::array<unsigned char, 2> len{static_cast<unsigned char>(buf.size() >> 8),
                                         static_cast<unsigned char>(buf.size())};
  if (buf.size() == 0) {
    IoResult r = co_await writeAll(*stream_, asio::buffer(len));
    co_return IoResult{r.ec, 0};
  }
  // Two writes, handed over together: on a stream the payload's frame is queued right behind
  // the length's, and both leave in one write of the tunnel.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(len), buf};
  IoResult r = co_await stream_->write_all(pieces);
  co_return IoResult{r.ec, r.n > len.size() ? r.n - len.size() : 0};
}

}  // namespace tw::tunnel
