// tw::Conn over TLS on a TCP socket, driven through OpenSSL directly.
//
// Asio's ssl::stream encrypts only the first buffer of a gather write per call, and passes
// every record through a BIO pair and a buffer of its own: each 12-byte frame header became a
// record and a system call of its own, and a 64 KiB payload four more. Here OpenSSL writes its
// records into one buffer of ours, so a gather write (several frames, header and payload)
// leaves in one send; small pieces are staged and sealed together, large payloads are
// encrypted where they lie. Reads take as much ciphertext as the socket holds and let OpenSSL
// take its records from there; a read hands out every whole record already received that
// fits.
//
// write_now seals the caller's bytes on the spot (the encryption is the one copy) and sends
// what the socket takes without waiting; records the socket did not take are sent by a flush
// task of the connection, which later writes wait behind and close() ends. read_now hands
// out records already received, or taken from the socket without waiting, straight into the
// caller's buffer.
//
// Deadlines and close are the TCP socket's (SocketConn): a deadline that passes fails the
// pending read or write with tw::errc::timed_out; close() wakes both and sends no
// close_notify, like closing the socket under an ssl::stream. The handshake runs on the
// socket itself so that it follows the awaiting coroutine's cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/conn.hpp"
#include "base/socket_conn.hpp"

namespace tw {

class TlsSocket final : public Conn, public std::enable_shared_from_this<TlsSocket> {
 public:
  using Tcp = SocketConn<boost::asio::ip::tcp::socket>;
  enum class Role { client, server };

  // A connected socket and the context of its side; the connection is used from the
  // socket's executor only.
  static std::shared_ptr<TlsSocket> make(boost::asio::ip::tcp::socket sock,
                                         boost::asio::ssl::context& ctx);
  TlsSocket(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& ctx);
  ~TlsSocket() override;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  SSL* native_handle() { return ssl_; }
  boost::asio::ip::tcp::socket& socket() { return tcp_->stream(); }
  boost::asio::any_io_executor get_executor() { return tcp_->get_executor(); }

  // Completes the handshake in `role` (for a client, after expect_server_name). Abandoned
  // when the awaiting coroutine is cancelled or the connection closed.
  boost::asio::awaitable<boost::system::error_code> handshake(Role role);

  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<IoResult> write_some(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<IoResult> write_all(
      std::span<const boost::asio::const_buffer> bufs) override;
  std::size_t write_now(std::span<const boost::asio::const_buffer> bufs) override;
  std::size_t read_now(boost::asio::mutable_buffer buf) override;
  void close() override;
  void set_read_deadline(TimePoint t) override;
  void set_write_deadline(TimePoint t) override;
  std::string remote_address() const override { return tcp_->remote_address(); }

  // Plaintext pieces below this size are copied together into one record; larger ones are
  // encrypted in place.
  static constexpr std::size_t kStageBelow = 2048;
  // Ciphertext taken from the socket per read.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  // Plaintext sealed before a send, bounding the ciphertext buffered for long gather lists
  // and left to the flush task by write_now.
  static constexpr std::size_t kSendAt = 256 * 1024;
  // Records that reads produce (answers to key updates, alerts) queued behind a send under
  // way. They are tens of bytes each; a peer that makes us queue this much of them while it
  // takes nothing we send is flooding us, and the connection fails with
  // asio::error::no_buffer_space rather than grow.
  static constexpr std::size_t kMaxReadReplies = 64 * 1024;

 private:
  friend struct TlsSocketBio;

  int bio_read(char* out, int len);
  int bio_write(const char* in, int len);
  boost::system::error_code ssl_error();
  // Plaintext of the records received so far, as much as fits; notes an end of the stream
  // in read_ec_.
  std::size_t open_records(boost::asio::mutable_buffer buf);
  bool seal(const void* p, std::size_t n);
  // Seals up to `limit` bytes of `bufs` after the first `skip`; the count sealed.
  std::size_t seal_gather(std::span<const boost::asio::const_buffer> bufs, std::size_t skip,
                          std::size_t limit, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> send_sealed();
  // Sends what the socket takes of out_ at once; the rest goes to the flush task.
  void send_pending_now();
  static boost::asio::awaitable<void> flush(std::shared_ptr<TlsSocket> self);
  bool ready_now() const;

  std::shared_ptr<Tcp> tcp_;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;  // owned by ssl_
  // Ciphertext received and not yet taken by OpenSSL: in_[in_pos_, in_end_).
  std::vector<unsigned char> in_;
  std::size_t in_pos_ = 0, in_end_ = 0;
  bool peer_eof_ = false;
  // The last read from the socket took less than it asked for: the socket had nothing more
  // then, and read_now leaves it to the reactor to say when it has.
  bool drained_ = false;
  // Records sealed and not yet sent, and those being sent (reads may add records while a
  // send is in flight, e.g. an answer to a key update).
  std::vector<unsigned char> out_;
  std::vector<unsigned char> flight_;
  std::size_t flight_pos_ = 0;
  bool sending_ = false;
  // A read's answer found kMaxReadReplies queued already: the reads fail from then on.
  bool replies_overflow_ = false;
  // A flush task owns the socket's write side; writes wait for flush_done_.
  bool flushing_ = false;
  boost::asio::steady_timer flush_done_;
  // A write failure nobody awaited (a flush's, a seal's in write_now), for the next write.
  boost::system::error_code write_ec_;
  // How the stream ended (close_notify, truncation, a failure), met by read_some or
  // read_now and reported by every later read_some once the plaintext before it is out.
  boost::system::error_code read_ec_;
  bool reading_ = false;
  std::vector<unsigned char> stage_;
  // Copies of the deadlines, checked before data already buffered is handed out.
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
  bool closed_ = false;
};

}  // namespace tw
