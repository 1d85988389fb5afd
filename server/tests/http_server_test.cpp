/*
 * Tests the server in two layers: first the request reader alone, fed from strings in pieces of
 * several sizes, then whole servers on a loopback port with blocking clients. The fixture runs the
 * server on one thread while the test body acts as the clients on another, so what they share is
 * either behind a mutex or read through the server's counters. Since a connect can return before
 * the server has accepted, tests that depend on the age or number of connections wait for those
 * counters to settle first.
 */
#include "server/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/pki.hpp"

namespace tw::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---- reading requests ----

struct Outcome {
  std::vector<http::request<http::string_body>> requests;
  unsigned refusal = 0;  // 0: none
  bool waiting = false;  // a request is begun and waits for more
  // Sampled right after each commit and before the next parse, when the buffer is at its fullest.
  std::size_t most_buffered = 0;
};

// Feeds `bytes` to a reader `piece` bytes at a time, as the server does from the network.
Outcome feed(std::string_view bytes, std::size_t piece, const RequestLimits& limits = {}) {
  RequestReader reader(limits);
  Outcome out;
  for (;;) {
    // Parsing comes before the check for exhausted input, and is repeated after each finished
    // request, because a pipelined request may already be whole in the buffer with no bytes left
    // to feed.
    auto state = reader.parse();
    if (state == RequestReader::State::done) {
      out.requests.push_back(reader.release());
      continue;
    }
    if (state == RequestReader::State::failed) {
      out.refusal = static_cast<unsigned>(reader.refusal());
      break;
    }
    if (bytes.empty()) {
      out.waiting = reader.begun();
      break;
    }
    auto room = reader.prepare(piece);
    // The reader may offer less room than `piece` when its buffer is nearly full, so the copy
    // takes the smaller of the two and the rest waits for the next round.
    const std::size_t n = std::min(room.size(), bytes.size());
    if (n == 0) {
      // No HTTP status is 1, so this outcome can match no expected value in the tables and shows
      // up as a failure.
      out.refusal = 1;  // full without saying so
      break;
    }
    std::memcpy(room.data(), bytes.data(), n);
    reader.commit(n);
    bytes.remove_prefix(n);
    out.most_buffered = std::max(out.most_buffered, reader.buffered());
  }
  return out;
}

std::string repeat(std::string_view piece, std::size_t at_least) {
  std::string out;
  while (out.size() < at_least) out += piece;
  return out;
}

TEST(RequestReader, ReadsWholeRequestsAndRefusesWhatExceedsTheLimits) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t requests;
    unsigned refusal;
    std::string last_body;
  };
  // The limits are met exactly and then passed by one: a length of 65536 is served and 65537
  // refused, and the chunk size 10000 is hexadecimal for 65536, so the one-byte chunk after it
  // goes over. A finished chunk extension gets 400, but one that never ends gets 413, as the
  // buffer fills before its line is complete. In the last case 100002 bytes carry only 16667 bytes
  // of body, far below the body limit; what refuses them is the total of 8192 + 65536 + 16384 =
  // 90112 bytes.
  const Case cases[] = {
      {"get", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 0, ""},
      {"body by length", post + "Content-Length: 5\r\n\r\nhello", 1, 0, "hello"},
      {"chunked with a trailer", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n", 1, 0,
       "abcde"},
      {"pipelined", "GET /a HTTP/1.1\r\n\r\n" + post + "Content-Length: 2\r\n\r\nhi", 2, 0, "hi"},
      {"body of the limit", post + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b'), 1, 0,
       std::string(65536, 'b')},
      {"garbage", "\x01\x02 not http\r\n\r\n", 0, 400, ""},
      {"bad length", post + "Content-Length: x\r\n\r\n", 0, 400, ""},
      {"chunk extension", chunked + "3;name=value\r\nabc\r\n0\r\n\r\n", 0, 400, ""},
      {"extension on the last chunk", chunked + "3\r\nabc\r\n0;x\r\n\r\n", 0, 400, ""},
      {"header over the limit", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 0,
       431, ""},
      {"header that never ends", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a'), 0, 431, ""},
      {"length over the limit", post + "Content-Length: 65537\r\n\r\n", 0, 413, ""},
      {"chunks over the limit", chunked + "10000\r\n" + std::string(65536, 'c') + "\r\n1\r\nc\r\n",
       0, 413, ""},
      {"chunk-size line that never ends", chunked + "1" + std::string(100000, '0'), 0, 413, ""},
      {"chunk extension that never ends", chunked + "1;" + std::string(100000, 'e'), 0, 413, ""},
      {"trailers that never end", chunked + "0\r\n" + repeat("X-T: y\r\n", 100000), 0, 413, ""},
      // Each chunk is small, but their framing together is more than one request may use.
      {"framing over the allowance", chunked + repeat("1\r\na\r\n", 100000), 0, 413, ""},
  };
  for (const auto& c : cases) {
    // The result must not depend on where the network splits the bytes: one at a time, at odd
    // places inside lines, in pieces just above the default of `prepare()`, and all at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{4097}, c.bytes.size()}) {
      if (piece == 1 && c.bytes.size() > 20000) continue;  // the same bytes, only slower
      Outcome o = feed(c.bytes, piece);
      EXPECT_EQ(o.requests.size(), c.requests) << c.name << " in pieces of " << piece;
      EXPECT_EQ(o.refusal, c.refusal) << c.name << " in pieces of " << piece;
      EXPECT_FALSE(o.waiting) << c.name << " in pieces of " << piece;
      // 24576 bytes, the header and framing allowances together. The body limit is not part of it,
      // so a large body has to leave the buffer as it is parsed.
      EXPECT_LE(o.most_buffered, 8u * 1024 + 16 * 1024) << c.name << " in pieces of " << piece;
      if (!o.requests.empty()) {
        EXPECT_EQ(o.requests.back().body(), c.last_body) << c.name;
      }
    }
  }

  // A request cut short waits for the rest; what came of it stays as it was.
  Outcome o = feed(post + "Content-Length: 5\r\n\r\nhel", 7);
  EXPECT_TRUE(o.waiting);
  EXPECT_TRUE(o.requests.empty());
  // The trailer is there for the handler to see.
  o = feed(chunked + "1\r\na\r\n0\r\nX-Sum: 1\r\n\r\n", 5);
  ASSERT_EQ(o.requests.size(), 1u);
  // Beast stores trailer fields among the header fields, so an ordinary lookup finds them.
  EXPECT_EQ(o.requests[0]["X-Sum"], "1");
}

// ---- the server ----

struct Reply {
  unsigned status = 0;  // 0: the connection closed instead
  std::string body;
  bool closed = false;  // the answer said so
};

// A blocking client from one loopback address, with a receive time-out so that a broken
// server fails the test instead of hanging it.
class Client {
 public:
  // A `receive_buffer` (bytes) keeps the kernel from taking in more than that for us.
  explicit Client(std::uint16_t port, const char* source = "127.0.0.1", int receive_buffer = 0)
      : socket_(io_) {
    socket_.open(tcp::v4());
    // Set before the connect, because the TCP window scale is settled during the connection
    // handshake.
    if (receive_buffer > 0)
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.bind({asio::ip::make_address(source), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void write(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

  Reply read() {
    Reply r;
    http::response_parser<http::string_body> parser;
    // 64 MiB, well above the 16 MiB of /big, which Beast's default limit for responses would
    // refuse.
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    // A close, a reset or a cut answer ends here too, with the status still 0.
    if (ec) return r;
    r.status = parser.get().result_int();
    r.body = parser.get().body();
    r.closed = !parser.get().keep_alive();
    return r;
  }

  Reply send(std::string_view raw) {
    write(raw);
    return read();
  }

  // Whether the server hangs up (rather than waiting for more).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    // Reads past `buffer_`, straight from the socket, and a byte that does arrive is lost to later
    // reads. Use it only when no answer is outstanding.
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Everything until the server closes.
  std::size_t drain() {
    std::vector<char> sink(1 << 16);
    // Bytes that an earlier `read()` took in beyond its own answer count as well.
    std::size_t total = buffer_.size();
    boost::system::error_code ec;
    while (!ec) total += socket_.read_some(asio::buffer(sink), ec);
    return total;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  // Kept between reads: with pipelined requests one read from the socket may bring in the start of
  // the next answer.
  beast::flat_buffer buffer_;
};

std::string get(std::string target, std::string extra = "") {
  // `extra` must consist of whole header lines, each with its own line end, since the last one
  // added here closes the header.
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}
const std::string kAuth = "X-Auth: ok\r\n";

// A handler with a few switches in the target: /refuse answers 401, /close asks to close,
// /stall holds the answer, /big answers 16 MiB; a request with X-Auth authenticates.
class CoreTest : public ::testing::Test {
 protected:
  struct Seen {
    std::string target;
    asio::ip::address peer;
    bool loopback = false;
  };

  void start(HttpSettings settings = {}, std::shared_ptr<asio::ssl::context> tls = nullptr) {
    HttpServerOptions options;
    options.settings = settings;
    options.tls = std::move(tls);
    options.name = "core-test";
    server_ = std::make_unique<HttpServer>(
        io_.get_executor(), [this](HttpRequest& req) { return handle(req); }, std::move(options));
    ASSERT_FALSE(server_->listen({asio::ip::make_address("127.0.0.1"), 0}));
    // The port was asked for as 0, so the real one is known only after listening. Clients that
    // connect before the thread runs wait in the listen queue.
    port_ = server_->local_endpoint().port();
    thread_ = std::thread([this] { io_.run(); });
  }

  HttpReply handle(HttpRequest& req) {
    const std::string target(req.message.target());
    {
      // The handler runs on the server's thread while the test reads `seen_` from its own.
      std::lock_guard lock(mu_);
      seen_.push_back({target, req.peer, req.loopback});
    }
    HttpReply r;
    r.message.version(11);
    r.message.result(target == "/refuse" ? http::status::unauthorized : http::status::ok);
    // Follows the version, which decides how keep-alive is expressed: an HTTP/1.0 request without
    // keep-alive gets an HTTP/1.1 answer that says `Connection: close`.
    r.message.keep_alive(req.message.keep_alive());
    r.message.body() = target == "/big" ? std::string(16u << 20, 'x') : target;
    // Has to come after the body is set, as it derives the Content-Length from it.
    r.message.prepare_payload();
    r.authenticated = req.message.count("X-Auth") > 0;
    r.close = target == "/close";
    // Longer than the 30 s that `close()` allows, so a shutdown that waited for the stall to run
    // out would fail the test.
    if (target == "/stall") r.stall = 60s;
    return r;
  }

  // Closes the server and waits for every connection task, as the relay's shutdown does.
  void close() {
    if (!server_ || closed_) return;
    // `TearDown()` calls this again after a test that closed by itself. By then the context's
    // thread has ended and a second task would never run.
    closed_ = true;
    std::promise<void> done;
    asio::co_spawn(io_, server_->close(), [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    thread_.join();
  }

  void TearDown() override {
    close();
    // Reached with a joinable thread when `close()` gave up before its own join; destroying such a
    // thread would end the program.
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the server has taken `n` connections in all and holds `open` of them.
  bool settled(std::uint64_t n, std::uint64_t open) {
    // Polls for about 10 s at least (2000 times 5 ms) before giving up. Refused connections count
    // towards `n`, but only those holding a slot towards `open`.
    for (int i = 0; i < 2000; ++i) {
      auto st = server_->stats();
      if (st.accepted + st.refused >= n && st.open == open) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Declared before the server so that it is destroyed after it: the server runs on this context's
  // executor.
  asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(CoreTest, ServesRequestsOverOneConnectionAndTellsTheHandlerWhoAsked) {
  start();
  Client c(port_, "127.0.0.2");
  Reply r = c.send(get("/one"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "/one");
  EXPECT_FALSE(r.closed);
  // Two pipelined requests.
  c.write(get("/two") + get("/three"));
  // The answers must come in the order of the requests; nothing else tells the client which is
  // which.
  EXPECT_EQ(c.read().body, "/two");
  EXPECT_EQ(c.read().body, "/three");
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].peer, asio::ip::make_address("127.0.0.2"));
  EXPECT_TRUE(s[0].loopback);
  // Refusals are the core's own answers and close the connection.
  r = c.send("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.status, 431u);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(CoreTest, ClosesAfterARefusedRequestUnlessAuthenticated) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    bool closed;  // after the last answer
  };
  const Case cases[] = {
      {"stranger refused", {get("/refuse")}, true},
      {"stranger served", {get("/fine")}, false},
      {"authenticated, then refused", {get("/fine", kAuth), get("/refuse")}, false},
      {"handler closes", {get("/close", kAuth)}, true},
      {"client closes", {get("/fine", kAuth + "Connection: close\r\n")}, true},
      {"HTTP/1.0", {"GET /old HTTP/1.0\r\n\r\n"}, true},
  };
  for (const auto& c : cases) {
    Client client(port_);
    Reply r;
    // Only the last answer is kept, so the earlier requests merely set up the connection's state.
    for (const auto& req : c.requests) r = client.send(req);
    EXPECT_NE(r.status, 0u) << c.name;
    EXPECT_EQ(r.closed, c.closed) << c.name;
    if (c.closed) {
      EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
  }
}

TEST_F(CoreTest, EachStepHasItsDeadline) {
  HttpSettings s;
  // The two sets are far apart on purpose, so that the time a connection survives tells which of
  // them applies to it.
  s.stranger = {200ms, 200ms, 200ms};
  s.authenticated = {60s, 60s, 60s};
  start(s);
  // Nothing sent.
  Client idle(port_);
  EXPECT_TRUE(idle.closed_by_server());
  // A request begun and never finished gets no answer.
  Client slow(port_);
  slow.write("GET / HTTP/1.1\r\n");
  EXPECT_EQ(slow.read().status, 0u);
  // An answer the client does not read: the write gives up and the connection closes.
  Client deaf(port_, "127.0.0.1", 64 * 1024);
  deaf.write(get("/big"));
  // Waits for the server to give up before reading anything: draining earlier would make room in
  // the small receive buffer and let the write go on.
  ASSERT_TRUE(settled(3, 0));
  // The body alone is 16 MiB, so fewer bytes than that prove the answer was cut off.
  EXPECT_LT(deaf.drain(), 16u << 20);
  // An authenticated connection waits the long idle time.
  Client gateway(port_);
  EXPECT_EQ(gateway.send(get("/a", kAuth)).status, 200u);
  std::this_thread::sleep_for(1s);
  // Carries no X-Auth: the connection was authenticated by its first request and has just been
  // idle for five times a stranger's limit.
  Reply r = gateway.send(get("/b"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.closed);
}

TEST_F(CoreTest, EachSourceHoldsOnlyItsShare) {
  HttpSettings s;
  // The pool has room to spare, so only the share of two can be what refuses the third connection.
  s.admission = {.total = 10, .per_source = 2, .reserved = 0};
  // Keeps the silent connections from running into their own deadline while the test still needs
  // them.
  s.stranger.wait = 60s;
  start(s);
  Client a(port_, "127.0.0.2"), b(port_, "127.0.0.2"), c(port_, "127.0.0.2");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(server_->stats().refused, 1u);
  Client other(port_, "127.0.0.3");
  EXPECT_EQ(other.send(get("/x")).status, 200u);
  EXPECT_EQ(a.send(get("/a")).status, 200u);
  EXPECT_EQ(b.send(get("/b")).status, 200u);
}

TEST_F(CoreTest, AFullPoolMakesRoomByClosingTheOldestThatSentNothing) {
  HttpSettings s;
  s.admission = {.total = 3, .per_source = 3, .reserved = 0};
  s.stranger.wait = 60s;
  start(s);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    // Waiting after each connect fixes which connection is the oldest.
    ASSERT_TRUE(settled(i + 1, i + 1));
  }
  Client newcomer(port_);
  EXPECT_EQ(newcomer.send(get("/new")).status, 200u);
  EXPECT_TRUE(idle[0]->closed_by_server());
  EXPECT_EQ(server_->stats().evicted, 1u);
  // The others keep their slots; having sent a request, nobody is pushed out now.
  EXPECT_EQ(idle[1]->send(get("/1")).status, 200u);
  EXPECT_EQ(idle[2]->send(get("/2")).status, 200u);
  Client late(port_);
  EXPECT_TRUE(late.closed_by_server());
  EXPECT_EQ(server_->stats().refused, 1u);
  EXPECT_EQ(newcomer.send(get("/still")).status, 200u);
}

TEST_F(CoreTest, StrangersDoNotPushOutConnectionsFromKnownSources) {
  HttpSettings s;
  s.admission = {.total = 3, .per_source = 3, .reserved = 0};
  s.stranger.wait = 60s;
  start(s);
  // A short visit that authenticates is enough to make the address known. It closes at once, and
  // the trust has to outlast the connection.
  EXPECT_EQ(Client(port_, "127.0.0.9").send(get("/", kAuth + "Connection: close\r\n")).status,
            200u);
  ASSERT_TRUE(settled(1, 0));
  Client known(port_, "127.0.0.9");  // the oldest, and it has sent nothing yet
  ASSERT_TRUE(settled(2, 1));
  Client a(port_);
  ASSERT_TRUE(settled(3, 2));
  Client b(port_);
  ASSERT_TRUE(settled(4, 3));
  // The pool is full with `known`, `a` and `b`. By age `known` would have to go, but the
  // newcomer's source is not trusted, so the choice falls on `a`, the next oldest.
  Client newcomer(port_);
  EXPECT_EQ(newcomer.send(get("/new")).status, 200u);
  EXPECT_TRUE(a.closed_by_server());
  EXPECT_EQ(known.send(get("/known")).status, 200u);
}

TEST_F(CoreTest, CloseEndsEveryConnectionAndStopsAccepting) {
  start();
  Client idle(port_), stalled(port_), gateway(port_);
  stalled.write(get("/stall"));
  EXPECT_EQ(gateway.send(get("/a", kAuth)).status, 200u);
  // Makes sure that all three hold a slot before the shutdown, each in a different state: silent,
  // waiting for a held answer, and idle after authenticating.
  ASSERT_TRUE(settled(3, 3));
  close();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(stalled.read().status, 0u);
  EXPECT_TRUE(gateway.closed_by_server());
  // With the listening socket gone the connect is refused, and the client's constructor throws.
  EXPECT_THROW(Client late(port_), boost::system::system_error);
}

TEST_F(CoreTest, ServesOverTlsWithAHandshakeDeadline) {
  testing::Pki pki;
  HttpSettings s;
  s.handshake = 200ms;
  start(s, testing::server_context(pki.issue({"127.0.0.1"})));
  // A connection that never starts its handshake.
  Client silent(port_);
  // The client sends no TLS bytes at all, so the server has to end the connection by its own
  // timer.
  EXPECT_TRUE(silent.closed_by_server());

  asio::io_context io;
  auto ctx = testing::client_context(pki.ca_pem());
  asio::ssl::stream<tcp::socket> tls(io, *ctx);
  tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
  tls.handshake(asio::ssl::stream_base::client);
  asio::write(tls, asio::buffer(get("/secure")));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(tls, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "/secure");
}

// The limits that the control plane documents are the defaults.
TEST(HttpSettings, DefaultsAreTheDocumentedLimits) {
  const HttpSettings s;
  EXPECT_EQ(s.limits.header, 8u * 1024);
  EXPECT_EQ(s.limits.body, 64u * 1024);
  EXPECT_EQ(s.limits.framing, 16u * 1024);
  EXPECT_EQ(s.handshake, 5s);
  EXPECT_EQ(s.stranger.wait, 5s);
  EXPECT_EQ(s.stranger.request, 5s);
  EXPECT_EQ(s.stranger.write, 5s);
  EXPECT_EQ(s.authenticated.wait, 30s);
  EXPECT_EQ(s.authenticated.request, 10s);
  EXPECT_EQ(s.authenticated.write, 10s);
  EXPECT_EQ(s.linger, 2s);
  EXPECT_EQ(s.linger_bytes, 256u * 1024);
  EXPECT_EQ(s.admission.total, 256u);
  EXPECT_EQ(s.admission.per_source, 16u);
  // Leaves 192 of the 256 slots to strangers, which twelve sources can fill at 16 each.
  EXPECT_EQ(s.admission.reserved, 64u);
  EXPECT_TRUE(s.evict_unproven);
  EXPECT_EQ(s.accept_pause, 100ms);
}

}  // namespace
}  // namespace tw::server
