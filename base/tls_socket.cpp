#include "base/tls_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "base/errors.hpp"

namespace tw {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto use = asio::as_tuple(asio::use_awaitable);
// The largest plaintext of one TLS record.
constexpr std::size_t kRecordPlain = 16384;
// A handshake is a few flights; a peer that keeps it going longer is not one we talk to.
constexpr int kHandshakeRounds = 256;
}  // namespace

// OpenSSL's view of the connection: records go to and come from the TlsSocket's buffers, so
// OpenSSL never waits and never touches the socket.
struct TlsSocketBio {
  static TlsSocket* of(BIO* b) { return static_cast<TlsSocket*>(BIO_get_data(b)); }
  static int write(BIO* b, const char* in, int len) { return of(b)->bio_write(in, len); }
  static int read(BIO* b, char* out, int len) { return of(b)->bio_read(out, len); }
  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF: {
        TlsSocket* s = of(b);
        return s->peer_eof_ && s->in_pos_ == s->in_end_;
      }
      default:
        return 0;
    }
  }
  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tw tls socket");
      BIO_meth_set_write(m, write);
      BIO_meth_set_read(m, read);
      BIO_meth_set_ctrl(m, ctrl);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return m;
  }
};

std::shared_ptr<TlsSocket> TlsSocket::make(asio::ip::tcp::socket sock, asio::ssl::context& ctx) {
  return std::make_shared<TlsSocket>(std::move(sock), ctx);
}

TlsSocket::TlsSocket(asio::ip::tcp::socket sock, asio::ssl::context& ctx)
    : tcp_(Tcp::make(std::move(sock))), flush_done_(tcp_->get_executor()) {
  error_code ignored;
  // Records a read produces (an answer to a key update) are sent on the spot when the
  // socket takes them, never waited for.
  socket().non_blocking(true, ignored);
  ssl_ = SSL_new(ctx.native_handle());
  if (ssl_ == nullptr) throw std::bad_alloc();
  bio_ = BIO_new(TlsSocketBio::method());
  if (bio_ == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio_, this);
  flush_done_.expires_at(asio::steady_timer::time_point::max());
  SSL_set_bio(ssl_, bio_, bio_);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

TlsSocket::~TlsSocket() {
  SSL_free(ssl_);
}

int TlsSocket::bio_read(char* out, int len) {
  BIO_clear_retry_flags(bio_);
  if (in_pos_ < in_end_) {
    const std::size_t n = std::min(in_end_ - in_pos_, static_cast<std::size_t>(len));
    std::memcpy(out, in_.data() + in_pos_, n);
    in_pos_ += n;
    return static_cast<int>(n);
  }
  if (peer_eof_) return 0;
  BIO_set_retry_read(bio_);
  return -1;
}

int TlsSocket::bio_write(const char* in, int len) {
  BIO_clear_retry_flags(bio_);
  // While a send is under way nothing is sealed (writes wait for it), so what gathers in out_
  // then is what reads produced. Refused past the bound: OpenSSL fails the read, for good.
  if ((sending_ || flushing_) && out_.size() + static_cast<std::size_t>(len) > kMaxReadReplies) {
    replies_overflow_ = true;
    return -1;
  }
  // Same element type on both sides, so that the insert is one memmove.
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  out_.insert(out_.end(), p, p + len);
  return len;
}

error_code TlsSocket::ssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  // A peer that ends the TCP connection without close_notify; Asio's ssl::stream says the same.
  if (peer_eof_) return asio::ssl::error::stream_truncated;
  if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
  return asio::error::connection_reset;
}

asio::awaitable<error_code> TlsSocket::handshake(Role role) {
  auto self = shared_from_this();
  if (role == Role::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  auto& sock = socket();
  if (in_.empty()) in_.resize(kReadChunk);
  for (int round = 0; round < kHandshakeRounds; ++round) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    // Sent also when the handshake failed: the alert tells the peer why.
    if (!out_.empty()) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out_), use);
      out_.clear();
      if (ec) co_return ec;
    }
    if (rc == 1) co_return error_code{};
    if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) co_return ssl_error();
    if (closed_) co_return asio::error::operation_aborted;
    in_pos_ = in_end_ = 0;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(in_), use);
    if (ec == asio::error::eof) {
      peer_eof_ = true;
    } else if (ec) {
      co_return ec;
    }
    in_end_ = n;
  }
  co_return asio::error::connection_reset;
}

asio::awaitable<IoResult> TlsSocket::read_some(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  if (read_ec_) co_return IoResult{read_ec_, 0};
  if (read_deadline_ != kNoDeadline && Clock::now() >= read_deadline_)
    co_return IoResult{errc::timed_out, 0};
  if (buf.size() == 0) co_return IoResult{};
  if (in_.empty()) in_.resize(kReadChunk);
  reading_ = true;
  struct Unset {
    bool& b;
    ~Unset() { b = false; }
  } unset{reading_};
  // Each round either hands out plaintext, fails, or takes at least one new byte in.
  for (;;) {
    const std::size_t n = open_records(buf);
    send_pending_now();
    if (n > 0) co_return IoResult{{}, n};
    if (read_ec_) co_return IoResult{read_ec_, 0};
    // OpenSSL has taken every byte we had.
    in_pos_ = in_end_ = 0;
    IoResult r = co_await tcp_->read_some(asio::buffer(in_.data(), in_.size()));
    if (r.ec == asio::error::eof) {
      peer_eof_ = true;
      continue;
    }
    if (r.ec) co_return IoResult{r.ec, 0};
    in_end_ = r.n;
    drained_ = r.n < in_.size();
  }
}

std::size_t TlsSocket::read_now(asio::mutable_buffer buf) {
  assert(!reading_ && "read_now while a read is under way");
  if (reading_ || closed_ || read_ec_ || buf.size() == 0 || !SSL_is_init_finished(ssl_)) return 0;
  // A passed deadline is for read_some to report.
  if (read_deadline_ != kNoDeadline && Clock::now() >= read_deadline_) return 0;
  std::size_t n = open_records(buf);
  if (n == 0 && !read_ec_ && !peer_eof_ && !drained_ && in_pos_ == in_end_) {
    // One look at the socket: what has arrived since the last read. After a read that
    // emptied it, a look would almost always find nothing (a request and its answer, one at
    // a time): the next read_some waits for the reactor instead.
    in_pos_ = in_end_ = 0;
    error_code ec;
    const std::size_t got = socket().read_some(asio::buffer(in_), ec);
    if (ec == asio::error::eof) {
      peer_eof_ = true;
    } else if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      read_ec_ = ec;
    } else {
      in_end_ = got;
      drained_ = got < in_.size();
    }
    if (!read_ec_ && (in_end_ > 0 || peer_eof_)) n = open_records(buf);
  }
  send_pending_now();
  return n;
}

std::size_t TlsSocket::open_records(asio::mutable_buffer buf) {
  // OpenSSL hands out one record per call; the records already here fill the buffer, so
  // that the reader above takes 64 KiB in one call rather than 16.
  auto* p = static_cast<char*>(buf.data());
  std::size_t got = 0;
  while (got < buf.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_, p + got, buf.size() - got, &n);
    if (rc != 1) {
      // The end of the stream is final, and is reported once the plaintext before it is out.
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) {
        read_ec_ = asio::error::eof;
      } else if (replies_overflow_) {
        ERR_clear_error();
        read_ec_ = asio::error::no_buffer_space;
      } else if (err != SSL_ERROR_WANT_READ) {
        read_ec_ = ssl_error();
      }
      break;
    }
    got += n;
  }
  return got;
}

void TlsSocket::send_pending_now() {
  if (out_.empty() || sending_ || flushing_ || closed_) return;
  error_code ec;
  const std::size_t n = socket().send(asio::buffer(out_), 0, ec);
  if (!ec && n == out_.size()) {
    out_.clear();
    return;
  }
  // The rest goes out behind our back, in order; moved rather than erased from the front,
  // which would copy it once more.
  flight_.swap(out_);
  out_.clear();
  flight_pos_ = ec ? 0 : n;
  flushing_ = true;
  asio::co_spawn(get_executor(), flush(shared_from_this()), asio::detached);
}

asio::awaitable<void> TlsSocket::flush(std::shared_ptr<TlsSocket> self) {
  self->sending_ = true;
  const asio::const_buffer b(self->flight_.data() + self->flight_pos_,
                             self->flight_.size() - self->flight_pos_);
  IoResult r = co_await self->tcp_->write_all(std::span(&b, 1));
  self->sending_ = false;
  self->flight_.clear();
  error_code ec = r.ec;
  // Records that reads sealed meanwhile follow.
  if (!ec) ec = co_await self->send_sealed();
  if (ec && !self->write_ec_) self->write_ec_ = ec;
  self->flushing_ = false;
  self->flush_done_.cancel();
}

bool TlsSocket::seal(const void* p, std::size_t n) {
  ERR_clear_error();
  std::size_t written = 0;
  return SSL_write_ex(ssl_, p, n, &written) == 1;
}

std::size_t TlsSocket::seal_gather(std::span<const asio::const_buffer> bufs, std::size_t skip,
                                   std::size_t limit, error_code& ec) {
  std::size_t sealed = 0;
  auto seal_stage = [&] {
    if (stage_.empty()) return true;
    const bool ok = seal(stage_.data(), stage_.size());
    if (ok)
      sealed += stage_.size();
    else
      ec = ssl_error();
    stage_.clear();
    return ok;
  };
  std::size_t taken = 0;
  for (asio::const_buffer b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    b += skip;
    skip = 0;
    const std::size_t k = std::min(b.size(), limit - taken);
    if (k == 0) break;
    if (k < kStageBelow) {
      if (stage_.size() + k > kRecordPlain && !seal_stage()) return sealed;
      const auto* p = static_cast<const unsigned char*>(b.data());
      stage_.insert(stage_.end(), p, p + k);
    } else {
      if (!seal_stage()) return sealed;
      if (!seal(b.data(), k)) {
        ec = ssl_error();
        return sealed;
      }
      sealed += k;
    }
    taken += k;
  }
  seal_stage();
  return sealed;
}

asio::awaitable<error_code> TlsSocket::send_sealed() {
  // A read may seal more while a send is in flight; those records follow.
  while (!out_.empty()) {
    flight_.swap(out_);
    sending_ = true;
    const asio::const_buffer b(flight_.data(), flight_.size());
    IoResult r = co_await tcp_->write_all(std::span(&b, 1));
    sending_ = false;
    flight_.clear();
    if (r.ec) co_return r.ec;
  }
  co_return error_code{};
}

asio::awaitable<IoResult> TlsSocket::write_some(asio::const_buffer buf) {
  co_return co_await write_all(std::span(&buf, 1));
}

bool TlsSocket::ready_now() const {
  if (closed_ || sending_ || flushing_ || write_ec_ || !out_.empty()) return false;
  if (write_deadline_ != kNoDeadline && Clock::now() >= write_deadline_) return false;
  return SSL_is_init_finished(ssl_) == 1;
}

std::size_t TlsSocket::write_now(std::span<const asio::const_buffer> bufs) {
  if (!ready_now()) return 0;
  std::size_t size = 0;
  for (const auto& b : bufs) size += b.size();
  // While the socket takes every record at once, go on; the first it does not take whole
  // ends the call, so that at most one send's worth is left to the flush task.
  std::size_t taken = 0;
  while (taken < size && !flushing_) {
    error_code ec;
    taken += seal_gather(bufs, taken, kSendAt, ec);
    send_pending_now();
    if (ec) {
      write_ec_ = ec;
      break;
    }
  }
  return taken;
}

asio::awaitable<IoResult> TlsSocket::write_all(std::span<const asio::const_buffer> bufs) {
  auto self = shared_from_this();
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  if (write_deadline_ != kNoDeadline && Clock::now() >= write_deadline_)
    co_return IoResult{errc::timed_out, 0};
  // Behind the records a write_now left: their failure is ours too. The flush is bounded by
  // the write deadline and ended by close().
  while (flushing_) {
    co_await flush_done_.async_wait(use);
    if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return IoResult{asio::error::operation_aborted, 0};
  }
  if (write_ec_) co_return IoResult{write_ec_, 0};
  std::size_t size = 0;
  for (const auto& b : bufs) size += b.size();
  IoResult total;
  do {
    const std::size_t k = seal_gather(bufs, total.n, kSendAt, total.ec);
    if (!total.ec) total.ec = co_await send_sealed();
    if (total.ec) break;
    total.n += k;
  } while (total.n < size);
  co_return total;
}

void TlsSocket::close() {
  asio::dispatch(get_executor(), [self = shared_from_this()] {
    self->closed_ = true;
    // Cancelled first: closing the handle alone may leave a pending send waiting (it does
    // under Wine), and the flush would then hold the connection for good.
    boost::system::error_code ignored;
    self->socket().cancel(ignored);
    self->tcp_->close();
  });
}

void TlsSocket::set_read_deadline(TimePoint t) {
  asio::dispatch(get_executor(), [self = shared_from_this(), t] { self->read_deadline_ = t; });
  tcp_->set_read_deadline(t);
}

void TlsSocket::set_write_deadline(TimePoint t) {
  asio::dispatch(get_executor(), [self = shared_from_this(), t] { self->write_deadline_ = t; });
  tcp_->set_write_deadline(t);
}

}  // namespace tw
