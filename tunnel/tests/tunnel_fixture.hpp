// A whole tunnel on loopback for tests and benchmarks: a throwaway CA, a test relay, local
// echo and sink targets, and the gateway side dialled with the real Dial.
//
// Every object here keeps its sockets on a strand of its own, so the io_context may run on
// several threads; counters that tests read from elsewhere are atomic.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <optional>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event.hpp"
#include "testing/pki.hpp"
#include "testing/test_relay.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/message.hpp"
#include "tunnel/relay_tls.hpp"
#include "tunnel/settings.hpp"

namespace tw::tunnel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Polls `pred` every 5 ms until it holds or `limit` passes; the last verdict.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) co_return pred();
    timer.expires_after(5ms);
    co_await timer.async_wait(kUse);
  }
  co_return true;
}

// Waits for `e` at most `limit`; whether it was set.
inline asio::awaitable<bool> waitFor(Event& e, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (e.is_set()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (e.wait() || timer.async_wait(kUse));
  co_return e.is_set();
}

// A TCP server on 127.0.0.1. Each connection is echoed, swallowed (sink), or sent
// `source_bytes` and then read until it ends (source).
class TcpTarget {
 public:
  enum class Mode { echo, sink, source };

  explicit TcpTarget(asio::any_io_executor ex, Mode mode = Mode::echo, std::size_t source_bytes = 0)
      : strand_(asio::make_strand(ex)),
        acceptor_(strand_, {asio::ip::make_address("127.0.0.1"), 0}),
        mode_(mode),
        source_bytes_(source_bytes) {
    asio::co_spawn(strand_, loop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void close() {
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }

  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};  // connections that the other side closed
  std::atomic<std::int64_t> received{0};

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kUse);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(strand_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    std::vector<char> buf(65536);
    if (mode_ == Mode::source) {
      std::vector<char> data(source_bytes_, 's');
      co_await asio::async_write(sock, asio::buffer(data), kUse);
    }
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUse);
      if (ec) break;
      received += static_cast<std::int64_t>(n);
      if (mode_ != Mode::echo) continue;
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), kUse);
      if (wec) break;
    }
    ++ended;
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  Mode mode_;
  std::size_t source_bytes_;
};

// A TCP server on 127.0.0.1 that hands each connection to a script, on its own strand. What
// the script returns is kept for the test, which reads it once `done` has reached the count.
class ScriptTarget {
 public:
  using Script = std::function<asio::awaitable<std::string>(tcp::socket&)>;

  ScriptTarget(asio::any_io_executor ex, Script script)
      : strand_(asio::make_strand(ex)),
        acceptor_(strand_, {asio::ip::make_address("127.0.0.1"), 0}),
        script_(std::move(script)) {
    asio::co_spawn(strand_, loop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void close() {
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }
  // The scripts' verdicts in the order they finished. Read once `done` says all are in.
  std::vector<std::string> verdicts;
  std::atomic<int> done{0};

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kUse);
      if (ec) co_return;
      asio::co_spawn(strand_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    std::string verdict = co_await script_(sock);
    verdicts.push_back(std::move(verdict));
    ++done;
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  Script script_;
};

// Reads from a socket until it ends; the bytes and how it ended.
inline asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readToEnd(
    tcp::socket& sock) {
  std::vector<char> buf(65536);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUse);
    total += n;
    if (ec) co_return std::pair{ec, total};
  }
}

// Closes a socket so that its peer sees a reset.
inline void resetSocket(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

// A UDP socket on 127.0.0.1 that sends every datagram back to its sender, empty ones too.
class UdpEcho {
 public:
  explicit UdpEcho(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), sock_(strand_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(strand_, loop(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port());
  }
  void close() {
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      sock_.close(ignored);
    });
  }

  std::atomic<int> datagrams{0};
  std::atomic<int> empty{0};

 private:
  asio::awaitable<void> loop() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, kUse);
      if (ec) co_return;
      ++datagrams;
      if (n == 0) ++empty;
      co_await sock_.async_send_to(asio::buffer(buf.data(), n), from, kUse);
    }
  }
  asio::strand<asio::any_io_executor> strand_;
  udp::socket sock_;
};

// A port on 127.0.0.1 that nobody listens on: connecting to it is refused.
inline std::string closedPort(asio::any_io_executor ex) {
  tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
  std::string a = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  return a;
}

// A listener on 127.0.0.1 whose accept queue is full, so that a connect to it hangs: the
// kernel drops the SYNs until room is made. release() makes room; the hanging connect then
// completes at its next SYN retransmission (about 1 s after it began).
class SlowListener {
 public:
  explicit SlowListener(asio::io_context& io) : acceptor_(io) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(1);
    acceptor_.non_blocking(true);
#ifndef _WIN32  // a full queue refuses there instead: full() stays false
    // Connect until the kernel reports the accept queue full; a connect then hangs. Each
    // filler is waited for until it is queued, however busy the machine: a filler still in
    // its handshake would leave room for the connect that is meant to hang.
    const auto target = acceptor_.local_endpoint();
    for (int i = 0; i < 8; ++i) {
      const auto [queued, limit] = queue();
      if (queued > limit) {
        full_ = true;
        break;
      }
      // A raw non-blocking connect: Asio's own connect waits for the outcome.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      tcp::socket s(io);
      s.assign(tcp::v4(), fd);
      ::connect(fd, target.data(), static_cast<socklen_t>(target.size()));
      fillers_.push_back(std::move(s));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (queue().first == queued && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
#endif
  }
  bool full() const {
    return full_;
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Takes every queued connection off the queue.
  void release() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) break;
      taken_.push_back(std::move(s));
    }
  }

  // The next queued connection, without waiting; nullopt when there is none.
  std::optional<tcp::socket> tryAccept() {
    boost::system::error_code ec;
    tcp::socket s = acceptor_.accept(ec);
    if (ec) return std::nullopt;
    return s;
  }

 private:
#ifndef _WIN32
  // The accept queue's length and its limit, as Linux reports them for a listening socket.
  std::pair<unsigned, unsigned> queue() {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
    return {info.tcpi_unacked, info.tcpi_sacked};
  }
#endif

  tcp::acceptor acceptor_;
  std::vector<tcp::socket> fillers_;
  std::vector<tcp::socket> taken_;
  bool full_ = false;
};

// A TLS server context for `leaf` that speaks nothing newer than TLS 1.1.
inline std::shared_ptr<asio::ssl::context> tls11OnlyContext(const tw::testing::Issued& leaf) {
  auto ctx = tw::testing::server_context(leaf);
  SSL_CTX_set_security_level(ctx->native_handle(), 0);  // OpenSSL 3 refuses TLS 1.1 above 0
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_1_VERSION);
  return ctx;
}

// The relay and the trust that the gateway side needs to dial it.
struct RelayFixture {
  tw::testing::Pki pki;
  tw::testing::Issued leaf = pki.issue({"relay.test", "127.0.0.1"});
  TlsSettings trust = pki.client_settings();
  tools::TestRelay relay;

  explicit RelayFixture(asio::any_io_executor ex, tools::RelayOptions options = {})
      : relay(ex, tw::testing::server_context(leaf), std::move(options)) {}
};

// A relay that, after TLS and the gateway's hello, hands each connection to a script: for
// relays that misbehave in ways the test relay does not offer. The script runs on the relay's
// strand; connections stay open until close().
class ScriptRelay {
 public:
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<TlsConn>)>;

  ScriptRelay(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls, Script script)
      : strand_(asio::make_strand(ex)),
        tls_(std::move(tls)),
        script_(std::move(script)),
        acceptor_(strand_, {asio::ip::make_address("127.0.0.1"), 0}),
        ended_(strand_) {
    tasks_ = 1;
    asio::co_spawn(strand_, acceptLoop(), asio::detached);
  }
  const asio::any_io_executor& executor() const { return strand_; }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Stops accepting, closes every connection and waits for the scripts. Any executor.
  asio::awaitable<void> close() {
    co_await asio::co_spawn(strand_, doClose(), asio::use_awaitable);
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kUse);
      if (ec || closed_) break;
      ++tasks_;
      asio::co_spawn(strand_, handle(std::move(sock)), asio::detached);
    }
    finish();
  }
  asio::awaitable<void> handle(tcp::socket sock) {
    TlsStream tls(std::move(sock), *tls_);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUse);
    if (!ec && !closed_) {
      auto conn = TlsConn::make(std::move(tls));
      conns_.push_back(conn);
      Hello hello;
      if (!co_await readMessage(*conn, hello)) co_await script_(conn);
    }
    finish();
  }
  asio::awaitable<void> doClose() {
    if (!closed_) {
      closed_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : conns_) c->close();
    }
    co_await ended_.wait();
  }
  void finish() {
    if (--tasks_ == 0) ended_.set();
  }

  asio::any_io_executor strand_;
  std::shared_ptr<asio::ssl::context> tls_;
  Script script_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<TlsConn>> conns_;
  bool closed_ = false;
  int tasks_ = 0;
  Event ended_;
};

// A connection that passes everything through until stall() is called; from then on its
// reads wait until it is closed. For a relay that stops reading.
class StallConn final : public Conn {
 public:
  StallConn(std::shared_ptr<Conn> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), closed_(std::move(ex)) {}
  void stall() { stalled_ = true; }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (stalled_) {
      co_await closed_.wait();
      co_return IoResult{asio::error::operation_aborted, 0};
    }
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buf) override {
    co_return co_await inner_->write_some(buf);
  }
  asio::awaitable<IoResult> write_all(std::span<const asio::const_buffer> bufs) override {
    co_return co_await inner_->write_all(bufs);
  }
  void close() override {
    closed_.set();
    inner_->close();
  }
  void set_read_deadline(TimePoint t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(TimePoint t) override { inner_->set_write_deadline(t); }
  std::string remote_address() const override { return inner_->remote_address(); }

 private:
  std::shared_ptr<Conn> inner_;
  std::atomic<bool> stalled_{false};
  Event closed_;
};

}  // namespace tw::tunnel::testing
