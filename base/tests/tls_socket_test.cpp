#include "base/tls_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/tls.hpp"
#include "testing/pki.hpp"

namespace tw {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using AsioTls = SocketConn<asio::ssl::stream<tcp::socket>>;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

struct Certs {
  testing::Pki pki;
  testing::Issued leaf = pki.issue({"relay.test", "127.0.0.1"});
  std::shared_ptr<asio::ssl::context> server = testing::server_context(leaf);
  std::shared_ptr<asio::ssl::context> client = make_client_context(pki.client_settings());
};

// Which implementation each end uses: ours, or Asio's ssl::stream as an independent peer.
enum class Impl { ours, asio };

struct Pair {
  std::shared_ptr<Conn> client, server;
  std::shared_ptr<TlsSocket> ours_client, ours_server;
};

asio::awaitable<std::shared_ptr<Conn>> handshake(Impl impl, tcp::socket sock,
                                                 asio::ssl::context& ctx, bool client,
                                                 std::shared_ptr<TlsSocket>* ours) {
  sock.set_option(tcp::no_delay(true));
  if (impl == Impl::ours) {
    auto c = TlsSocket::make(std::move(sock), ctx);
    if (client) {
      EXPECT_TRUE(expect_server_name(c->native_handle(), "relay.test"));
    }
    error_code ec =
        co_await c->handshake(client ? TlsSocket::Role::client : TlsSocket::Role::server);
    EXPECT_FALSE(ec) << ec.message();
    *ours = c;
    co_return c;
  }
  asio::ssl::stream<tcp::socket> s(std::move(sock), ctx);
  if (client) {
    EXPECT_TRUE(expect_server_name(s.native_handle(), "relay.test"));
  }
  auto [ec] = co_await s.async_handshake(
      client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server, kUse);
  EXPECT_FALSE(ec) << ec.message();
  co_return AsioTls::make(std::move(s));
}

// Connects and completes both handshakes on `io`, which is left stopped.
Pair connect(asio::io_context& io, Certs& certs, Impl client, Impl server) {
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  Pair p;
  asio::co_spawn(io, handshake(client, std::move(a), *certs.client, true, &p.ours_client),
                 [&](std::exception_ptr e, std::shared_ptr<Conn> c) {
                   if (e) std::rethrow_exception(e);
                   p.client = c;
                 });
  asio::co_spawn(io, handshake(server, std::move(b), *certs.server, false, &p.ours_server),
                 [&](std::exception_ptr e, std::shared_ptr<Conn> c) {
                   if (e) std::rethrow_exception(e);
                   p.server = c;
                 });
  io.run_for(10s);
  io.restart();
  return p;
}

void run(asio::io_context& io, std::function<asio::awaitable<void>()> f) {
  bool done = false;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(30s);
  io.restart();
  EXPECT_TRUE(done) << "the case did not finish";
}

// Reads n bytes with reads of the sizes in `steps`, in turn; `now` mixes in read_now as the
// multiplexer's receive loop does, falling back to read_some when nothing has arrived.
asio::awaitable<std::string> read_n(Conn& c, std::size_t n, const std::vector<std::size_t>& steps,
                                    bool now = false, std::size_t* by_now = nullptr) {
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (std::size_t i = 0; got.size() < n; ++i) {
    const std::size_t want = std::min(steps[i % steps.size()], n - got.size());
    if (now && i % 2 == 0) {
      if (const std::size_t k = c.read_now(asio::buffer(buf.data(), want))) {
        got.append(buf.data(), k);
        if (by_now) *by_now += k;
        continue;
      }
    }
    IoResult r = co_await c.read_some(asio::buffer(buf.data(), want));
    if (r.ec) {
      ADD_FAILURE() << "read failed after " << got.size() << " bytes: " << r.ec.message();
      break;
    }
    got.append(buf.data(), r.n);
  }
  co_return got;
}

// Writes the pieces as the multiplexer's writer does: what write_now takes of the rest, then
// write_all for the current piece, in turn. write_now keeps no reference to what it took, so
// those bytes are overwritten at once.
asio::awaitable<IoResult> write_mixed(Conn& c, std::vector<std::string>& pieces,
                                      std::size_t& by_now) {
  IoResult total;
  std::size_t i = 0, off = 0;
  auto advance = [&](std::size_t k) {
    for (;;) {
      while (i < pieces.size() && off == pieces[i].size()) {
        ++i;
        off = 0;
      }
      if (k == 0 || i == pieces.size()) return;
      const std::size_t take = std::min(k, pieces[i].size() - off);
      std::fill_n(pieces[i].data() + off, take, 'X');
      off += take;
      k -= take;
    }
  };
  advance(0);
  std::vector<asio::const_buffer> rest;
  while (i < pieces.size()) {
    rest.clear();
    rest.emplace_back(pieces[i].data() + off, pieces[i].size() - off);
    for (std::size_t j = i + 1; j < pieces.size(); ++j) rest.push_back(asio::buffer(pieces[j]));
    const std::size_t k = c.write_now(rest);
    total.n += k;
    by_now += k;
    advance(k);
    if (i == pieces.size()) break;
    const asio::const_buffer one(pieces[i].data() + off, pieces[i].size() - off);
    IoResult r = co_await c.write_all(std::span(&one, 1));
    total.n += r.n;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
    advance(r.n);
  }
  co_return total;
}

// A gather write arrives byte for byte whatever mix of small and large pieces it holds and
// however the reader cuts it, against our own end and against Asio's; so does one written
// with write_now and write_all in turn and read with read_now and read_some in turn.
TEST(TlsSocket, GatherWritesArriveByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {"header and 64 KiB payload", {12, 65536}},
      {"small frames", {12, 100, 12, 0, 12, 1, 12, 2047}},
      {"staged pieces over one record", std::vector<std::size_t>(40, 1000)},
      {"small after large", {12, 5000, 12, 3, 12, 70000, 12}},
      {"payload over a send's worth", {12, 700 * 1024 + 5}},
      {"many sends' worth in frames", std::vector<std::size_t>(48, 65536 + 12)},
      {"one byte", {1}},
  };
  const std::vector<std::vector<std::size_t>> cuts = {{1, 13, 4097}, {65536}};
  const std::vector<std::pair<Impl, Impl>> ends = {
      {Impl::ours, Impl::ours}, {Impl::ours, Impl::asio}, {Impl::asio, Impl::ours}};
  Certs certs;
  for (auto [client, server] : ends) {
    asio::io_context io;
    Pair p = connect(io, certs, client, server);
    ASSERT_TRUE(p.client && p.server);
    for (const Case& c : cases) {
      for (const auto& cut : cuts) {
        for (bool now : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + (client == Impl::ours ? " from ours" : " from asio") +
                       (server == Impl::ours ? " to ours" : " to asio") + " cut " +
                       std::to_string(cut[0]) + (now ? " with write_now and read_now" : ""));
          std::string sent;
          for (std::size_t k : c.pieces) {
            for (std::size_t j = 0; j < k; ++j)
              sent += static_cast<char>('a' + sent.size() % 23 + k % 3);
          }
          // Each way, the reader runs alongside the writer: a large list outgrows the socket
          // buffers.
          auto one_way = [&](Conn& from,
                             Conn& to) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
            std::vector<std::string> pieces;
            std::size_t at = 0;
            for (std::size_t k : c.pieces) {
              pieces.push_back(sent.substr(at, k));
              at += k;
            }
            std::size_t written_now = 0, read_now = 0;
            auto write = [&]() -> asio::awaitable<IoResult> {
              if (now) co_return co_await write_mixed(from, pieces, written_now);
              std::vector<asio::const_buffer> bufs;
              for (auto& s : pieces) bufs.push_back(asio::buffer(s));
              co_return co_await from.write_all(bufs);
            };
            auto [w, got] = co_await (write() && read_n(to, sent.size(), cut, now, &read_now));
            EXPECT_FALSE(w.ec) << w.ec.message();
            EXPECT_EQ(w.n, sent.size());
            EXPECT_TRUE(got == sent);
            co_return std::pair(written_now, read_now);
          };
          run(io, [&]() -> asio::awaitable<void> {
            const auto there = co_await one_way(*p.client, *p.server);
            const auto back = co_await one_way(*p.server, *p.client);
            if (!now) co_return;
            // Our end does take the non-waiting paths: a write_now with the socket empty, and
            // a read_now after a short read left records' plaintext behind.
            const bool reads_left = cut[0] == 1 && sent.size() > 1;
            if (client == Impl::ours) {
              EXPECT_GT(there.first, 0u);
              if (reads_left) {
                EXPECT_GT(back.second, 0u);
              }
            }
            if (server == Impl::ours) {
              EXPECT_GT(back.first, 0u);
              if (reads_left) {
                EXPECT_GT(there.second, 0u);
              }
            }
          });
        }
      }
    }
    p.client->close();
    p.server->close();
  }
}

// Records that write_now sealed but the socket could not take go out behind the caller's
// back: once the peer reads, everything arrives in order, and a write_all issued meanwhile
// waits behind them. close() ends the flush instead and fails the waiting write. Either way
// the flush lets go of the connection.
TEST(TlsSocket, WriteNowLeavesTheRestToAFlush) {
  struct Case {
    const char* name;
    bool peer_reads;
  };
  const std::vector<Case> cases = {{"peer reads later", true}, {"close() while flushing", false}};
  Certs certs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p = connect(io, certs, Impl::ours, Impl::asio);
    ASSERT_TRUE(p.client && p.server);
    std::weak_ptr<TlsSocket> weak = p.ours_client;
    // A small send buffer, so that the records left over take many sends, which a write
    // that does not wait its turn would cut into.
    p.ours_client->socket().set_option(tcp::socket::send_buffer_size(16384));

    // The peer does not read: write_now takes a send's worth at a time until the socket
    // leaves records over, and then takes nothing while they wait.
    std::string sent;
    std::string chunk(TlsSocket::kSendAt, '\0');
    auto fill = [](std::string& s, std::size_t at) {
      for (std::size_t j = 0; j < s.size(); ++j)
        s[j] = static_cast<char>(((at + j) * 2654435761u) >> 13);
    };
    bool declined = false;
    for (int i = 0; i < 2000 && !declined; ++i) {
      fill(chunk, sent.size());
      const asio::const_buffer b = asio::buffer(chunk);
      const std::size_t k = p.client->write_now(std::span(&b, 1));
      sent.append(chunk, 0, k);
      declined = k == 0;
    }
    ASSERT_TRUE(declined) << "the socket took " << sent.size() << " bytes";

    std::string tail(100000, '\0');
    fill(tail, sent.size());
    std::optional<IoResult> tail_written;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const asio::const_buffer b = asio::buffer(tail);
          tail_written = co_await p.client->write_all(std::span(&b, 1));
        },
        asio::detached);
    io.run_for(100ms);
    io.restart();
    EXPECT_FALSE(tail_written) << "a write went ahead of the records left over";
    // What write_now took is the connection's own: the caller's buffer is free again.
    std::fill(chunk.begin(), chunk.end(), 'X');

    if (c.peer_reads) {
      run(io, [&]() -> asio::awaitable<void> {
        const std::vector<std::size_t> cut{65536};
        std::string got = co_await read_n(*p.server, sent.size() + tail.size(), cut);
        EXPECT_TRUE(got == sent + tail);
      });
      ASSERT_TRUE(tail_written);
      EXPECT_FALSE(tail_written->ec) << tail_written->ec.message();
      EXPECT_EQ(tail_written->n, tail.size());
    } else {
      p.client->close();
      io.run_for(10s);  // returns once the flush and the write have ended
      io.restart();
      ASSERT_TRUE(tail_written);
      EXPECT_TRUE(tail_written->ec);
    }
    p.client->close();
    p.server->close();
    p.client.reset();
    p.ours_client.reset();
    io.run_for(10s);
    EXPECT_TRUE(weak.expired());
  }
}

// How a read ends: the peer's close_notify is the end of the stream, a TCP end without it is
// a truncation, and close() or a passed deadline wakes a blocked read.
TEST(TlsSocket, ReadEnds) {
  enum class End { close_notify, tcp_end, local_close, deadline };
  struct Case {
    const char* name;
    End end;
    error_code want;  // none: any error (the platforms differ on an aborted read)
  };
  const std::vector<Case> cases = {
      {"peer's close_notify", End::close_notify, asio::error::eof},
      {"TCP end without close_notify", End::tcp_end, asio::ssl::error::stream_truncated},
      {"close() while blocked", End::local_close, {}},
      {"deadline while blocked", End::deadline, errc::timed_out},
  };
  Certs certs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p = connect(io, certs, Impl::ours, Impl::asio);
    ASSERT_TRUE(p.client && p.server);
    auto& peer = static_cast<AsioTls&>(*p.server).stream();
    run(io, [&]() -> asio::awaitable<void> {
      // Data sent before the end is read first.
      const std::string hello = "hello";
      const std::vector<asio::const_buffer> bufs{asio::buffer(hello)};
      const std::vector<std::size_t> cut{64};
      co_await p.server->write_all(bufs);
      std::string got = co_await read_n(*p.client, hello.size(), cut);
      EXPECT_EQ(got, hello);
      asio::steady_timer t(io, 20ms);
      switch (c.end) {
        case End::close_notify:
          // Not awaited: Asio's shutdown waits for our close_notify, which never comes.
          peer.async_shutdown([](error_code) {});
          break;
        case End::tcp_end:
          peer.next_layer().shutdown(tcp::socket::shutdown_send);
          break;
        case End::local_close:
          t.async_wait([&](error_code) { p.client->close(); });
          break;
        case End::deadline:
          p.client->set_read_deadline(Clock::now() + 20ms);
          break;
      }
      std::array<char, 16> buf;
      IoResult r = co_await p.client->read_some(asio::buffer(buf));
      if (c.want) {
        EXPECT_EQ(r.ec, c.want) << r.ec.message();
      } else {
        EXPECT_TRUE(r.ec);
      }
      // And so does every later read.
      r = co_await p.client->read_some(asio::buffer(buf));
      EXPECT_TRUE(r.ec);
      p.client->close();
      p.server->close();
    });
  }
}

// A read may have to answer the peer (a key update it asks for) while our send waits for a
// peer that does not read: the answers queue behind the send. A few are nothing; a peer that
// keeps asking and never reads is cut off once they pass the bound, instead of growing the
// connection without limit (it used to take tens of MiB in seconds). The peer is OpenSSL,
// through Asio's stream, asking with SSL_key_update.
TEST(TlsSocket, KeyUpdateAnswersQueuedBehindABlockedSendAreBounded) {
  struct Case {
    const char* name;
    int updates;  // the peer asks at most this often
    bool cut_off;
  };
  // Each answer is a record of some 30 bytes.
  const int kFlood = 4 * static_cast<int>(TlsSocket::kMaxReadReplies / 20);
  const std::vector<Case> cases = {
      {"a few key updates", 100, false},
      {"a flood of key updates", kFlood, true},
  };
  Certs certs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p = connect(io, certs, Impl::ours, Impl::asio);
    ASSERT_TRUE(p.client && p.server);
    ASSERT_EQ(SSL_version(p.ours_client->native_handle()), TLS1_3_VERSION);
    auto& peer = static_cast<AsioTls&>(*p.server).stream();
    p.ours_client->socket().set_option(tcp::socket::send_buffer_size(16384));
    peer.next_layer().set_option(tcp::socket::receive_buffer_size(16384));

    // Our send, which the peer does not take.
    std::string big(8 << 20, '\0');
    for (std::size_t j = 0; j < big.size(); ++j) big[j] = static_cast<char>(j * 7 + j / 4093);
    std::optional<IoResult> written;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const asio::const_buffer b = asio::buffer(big);
          written = co_await p.client->write_all(std::span(&b, 1));
        },
        asio::detached);
    io.run_for(200ms);
    io.restart();
    ASSERT_FALSE(written) << "the send did not block";

    // Our reader, as the multiplexer's receive loop: it reads until the connection fails, and
    // then closes it.
    std::optional<IoResult> read_end;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::array<char, 4096> buf;
          IoResult r;
          while (!r.ec) r = co_await p.client->read_some(asio::buffer(buf));
          read_end = r;
          p.client->close();
        },
        asio::detached);
    int asked = 0;
    bool peer_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto until = std::chrono::steady_clock::now() + 20s;
          for (; asked < c.updates && std::chrono::steady_clock::now() < until; ++asked) {
            if (SSL_key_update(peer.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) break;
            // Sends the request; nothing is read.
            auto [ec] = co_await peer.async_handshake(asio::ssl::stream_base::server, kUse);
            if (ec) break;
          }
          peer_done = true;
        },
        asio::detached);
    for (auto until = Clock::now() + 30s; !peer_done && Clock::now() < until;) {
      io.run_one_for(100ms);
    }
    io.run_for(200ms);  // the answers to the last requests
    io.restart();
    ASSERT_TRUE(peer_done);

    if (c.cut_off) {
      ASSERT_TRUE(read_end) << "the connection took " << asked << " key updates";
      EXPECT_EQ(read_end->ec, asio::error::no_buffer_space) << read_end->ec.message();
      EXPECT_LT(asked, c.updates);
      io.run_for(5s);  // returns once the send has ended with the close
      ASSERT_TRUE(written);
      EXPECT_TRUE(written->ec);
    } else {
      EXPECT_EQ(asked, c.updates);
      EXPECT_FALSE(read_end) << read_end->ec.message();
      // Once the peer reads, our send and the answers behind it go out.
      run(io, [&]() -> asio::awaitable<void> {
        const std::vector<std::size_t> cut{65536};
        std::string got = co_await read_n(*p.server, big.size(), cut);
        EXPECT_TRUE(got == big);
        // Ends our reader too.
        p.client->close();
        p.server->close();
      });
      ASSERT_TRUE(written);
      EXPECT_FALSE(written->ec) << written->ec.message();
      EXPECT_EQ(written->n, big.size());
    }
    p.client->close();
    p.server->close();
    io.run_for(5s);
  }
}

// The gateway's offer decides the cipher against a server without a preference of its own:
// an AEAD at 128 bits (AES-GCM, or ChaCha20 without AES instructions), with TLS 1.3 or 1.2.
TEST(TlsSocket, ClientOfferPrefersTheFastCiphers) {
  struct Case {
    const char* name;
    int server_max;
    std::vector<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3", TLS1_3_VERSION, {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}},
      {"TLS 1.2",
       TLS1_2_VERSION,
       {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}},
  };
  Certs certs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testing::server_context(certs.leaf);
    SSL_CTX_set_max_proto_version(server->native_handle(), c.server_max);
    certs.server = server;
    asio::io_context io;
    Pair p = connect(io, certs, Impl::ours, Impl::asio);
    ASSERT_TRUE(p.client && p.server);
    const std::string cipher =
        SSL_CIPHER_get_name(SSL_get_current_cipher(p.ours_client->native_handle()));
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), cipher), c.allowed.end()) << cipher;
    p.client->close();
    p.server->close();
  }
}

}  // namespace
}  // namespace tw
