// The two roles against each other over real loopback TCP and TLS, on two threads: many
// streams move data both ways at once, with slow readers so that both windows run dry now and
// then.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "base/socket_conn.hpp"
#include "base/tls.hpp"
#include "base/tls_socket.hpp"
#include "mux/session.hpp"
#include "testing/pki.hpp"

namespace tw::mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;

constexpr std::size_t kBytesPerDirection = 640 * 1024;  // well over two windows

// Position-dependent bytes, so that a lost, repeated or misordered chunk shows.
char pattern(std::uint32_t id, int direction, std::size_t k) {
  return static_cast<char>(((k * 2654435761u) >> 13) + id * 97 + direction);
}

struct Tally {
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::atomic<int> started_reading{0};
  std::atomic<std::size_t> bytes{0};
};

asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Writes its own pattern and reads the peer's at the same time, in random chunk sizes, then
// closes. `direction` is 0 on the client, 1 on the server.
asio::awaitable<void> exchange(std::shared_ptr<Stream> st, int direction, Tally& tally) {
  auto ex = co_await asio::this_coro::executor;
  std::atomic<bool> writer_done{false};
  std::atomic<bool> write_failed{false};
  asio::co_spawn(
      ex,
      [&, st]() -> asio::awaitable<void> {
        std::mt19937 rng(st->id() * 2 + direction);
        std::vector<char> buf(100000);
        std::size_t off = 0;
        while (off < kBytesPerDirection) {
          const std::size_t n =
              std::min<std::size_t>(kBytesPerDirection - off, 1 + rng() % buf.size());
          for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(st->id(), direction, off + i);
          IoResult r = co_await st->write_some(asio::buffer(buf.data(), n));
          if (r.ec || r.n != n) {
            ADD_FAILURE() << "write " << st->id() << ": " << r.ec.message();
            write_failed = true;
            break;
          }
          off += n;
        }
        writer_done = true;
      },
      asio::detached);

  std::mt19937 rng(st->id() * 3 + direction);
  std::vector<char> buf(70000);
  std::size_t off = 0;
  bool ok = true;
  tally.started_reading++;
  while (off < kBytesPerDirection) {
    const std::size_t want = 1 + rng() % buf.size();
    IoResult r = co_await st->read_some(asio::buffer(buf.data(), want));
    if (r.ec) {
      ADD_FAILURE() << "read " << st->id() << ": " << r.ec.message() << " at " << off;
      ok = false;
      break;
    }
    for (std::size_t i = 0; i < r.n && ok; ++i) {
      if (buf[i] != pattern(st->id(), 1 - direction, off + i)) {
        ADD_FAILURE() << "stream " << st->id() << " byte " << off + i;
        ok = false;
      }
    }
    off += r.n;
    tally.bytes += r.n;
    // A slow reader now and then lets the sender's window run out.
    if (rng() % 8 == 0) co_await pause(std::chrono::microseconds(rng() % 3000));
  }
  while (!writer_done) co_await pause(200us);
  if (!ok || write_failed) tally.failures++;
  st->close();
  tally.done++;
}

using Strand = asio::strand<asio::io_context::executor_type>;

// Runs `streams` streams both ways between a client and a server session over the two
// connections, on two io threads, then closes the server from a foreign executor.
void exchange_over(asio::io_context& io, Strand server_strand,
                   std::shared_ptr<tw::Conn> server_conn, Strand client_strand,
                   std::shared_ptr<tw::Conn> client_conn, int streams) {
  Config cfg = muxConfig();
  cfg.keep_alive_interval = 20ms;  // pings interleave with the data
  cfg.stream_close_timeout = 2s;
  auto server = Session::server(server_conn, cfg, server_strand);
  auto client = Session::client(client_conn, cfg, client_strand);
  ASSERT_TRUE(server && client);

  Tally server_tally, client_tally;
  asio::co_spawn(
      server_strand,
      [&, srv = *server]() -> asio::awaitable<void> {
        for (;;) {
          StreamResult r = co_await srv->accept();
          if (r.ec) break;
          asio::co_spawn(server_strand, exchange(r.stream, 1, server_tally), asio::detached);
        }
      },
      asio::detached);
  asio::co_spawn(
      client_strand,
      [&, cli = *client]() -> asio::awaitable<void> {
        for (int i = 0; i < streams; ++i) {
          StreamResult r = co_await cli->open();
          if (r.ec) {
            ADD_FAILURE() << "open: " << r.ec.message();
            client_tally.failures++;
            client_tally.done++;
            continue;
          }
          asio::co_spawn(client_strand, exchange(r.stream, 0, client_tally), asio::detached);
        }
      },
      asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run_for(120s); });

  const auto t0 = Clock::now();
  while ((server_tally.done < streams || client_tally.done < streams) && Clock::now() - t0 < 100s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_tally.done, streams);
  EXPECT_EQ(server_tally.done, streams);
  EXPECT_EQ(client_tally.failures, 0);
  EXPECT_EQ(server_tally.failures, 0);
  EXPECT_EQ(client_tally.bytes, streams * kBytesPerDirection);
  EXPECT_EQ(server_tally.bytes, streams * kBytesPerDirection);
  EXPECT_FALSE((*server)->is_closed());
  EXPECT_FALSE((*client)->is_closed());

  // Both ends closed every stream: the tables empty without any reset.
  auto live = [&] {
    std::size_t sum = 0;
    for (auto* sp : {&*server, &*client}) {
      std::promise<std::size_t> count;
      asio::dispatch((*sp)->get_executor(), [&, s = *sp] { count.set_value(s->stream_count()); });
      sum += count.get_future().get();
    }
    return sum;
  };
  // Real time only bounds a hang; the loop ends as soon as the tables are empty.
  for (int i = 0; i < 12000 && live() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live(), 0u);

  // Close from a foreign executor while the other side sees its connection end.
  std::atomic<bool> closed{false};
  asio::io_context caller;
  asio::co_spawn(caller, (*server)->close(), [&](std::exception_ptr) { closed = true; });
  caller.run_for(60s);  // returns as soon as the close is done
  EXPECT_TRUE(closed);
  const auto t1 = Clock::now();
  while (!(*client)->is_closed() && Clock::now() - t1 < 60s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE((*client)->is_closed());
  asio::co_spawn(caller, (*client)->close(), [&](std::exception_ptr) {});
  caller.restart();
  caller.run_for(60s);  // returns as soon as the close is done
  io.stop();
  for (auto& t : threads) t.join();
}

TEST(MuxInterop, ManyStreamsBothWaysOverLoopbackTcp) {
  asio::io_context io;
  auto server_strand = asio::make_strand(io);
  auto client_strand = asio::make_strand(io);
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket c(client_strand), s(server_strand);
  c.connect(acc.local_endpoint());
  acc.accept(s);
  exchange_over(io, server_strand, SocketConn<tcp::socket>::make(std::move(s)), client_strand,
                SocketConn<tcp::socket>::make(std::move(c)), 96);
}

// The gateway's setting: the client role dials, verifies the server's certificate and runs
// the multiplexer over our TLS connection, whose writes and reads skip the extra copy when
// the socket keeps up; against our own server end, and against Asio's as an independent one.
TEST(MuxInterop, StreamsBothWaysOverLoopbackTls) {
  using AsioTls = asio::ssl::stream<tcp::socket>;
  tw::testing::Pki pki;
  auto server_ctx = tw::testing::server_context(pki.issue({"127.0.0.1"}));
  auto client_ctx = tw::testing::client_context(pki.ca_pem());

  for (const bool asio_server : {false, true}) {
    SCOPED_TRACE(asio_server ? "against Asio's server end" : "against our server end");
    asio::io_context io;
    auto server_strand = asio::make_strand(io);
    auto client_strand = asio::make_strand(io);
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket c(client_strand), s(server_strand);
    c.connect(acc.local_endpoint());
    acc.accept(s);

    auto client = tw::TlsSocket::make(std::move(c), *client_ctx);
    ASSERT_TRUE(tw::expect_server_name(client->native_handle(), "127.0.0.1"));
    std::shared_ptr<tw::Conn> server;
    int handshakes = 0;
    asio::co_spawn(
        client_strand,
        [&]() -> asio::awaitable<void> {
          error_code ec = co_await client->handshake(tw::TlsSocket::Role::client);
          EXPECT_FALSE(ec) << ec.message();
          if (!ec) ++handshakes;
        },
        asio::detached);
    asio::co_spawn(
        server_strand,
        [&]() -> asio::awaitable<void> {
          error_code ec;
          if (asio_server) {
            AsioTls tls(std::move(s), *server_ctx);
            std::tie(ec) = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
            server = SocketConn<AsioTls>::make(std::move(tls));
          } else {
            auto ours = tw::TlsSocket::make(std::move(s), *server_ctx);
            ec = co_await ours->handshake(tw::TlsSocket::Role::server);
            server = ours;
          }
          EXPECT_FALSE(ec) << ec.message();
          if (!ec) ++handshakes;
        },
        asio::detached);
    io.run_for(30s);  // returns once both handshakes are done
    io.restart();
    ASSERT_EQ(handshakes, 2);
    exchange_over(io, server_strand, server, client_strand, client, 24);
  }
}

}  // namespace
}  // namespace tw::mux
