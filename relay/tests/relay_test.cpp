// The relay end to end over real TLS on loopback: gateways dial it with the real Dial, public
// clients reach local targets through the tunnel, and hostile peers are turned away without
// disturbing the others.
//
// The io_context runs on two threads; the relay, the gateway side and every target live on
// strands of their own.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/tls_socket.hpp"
#include "relay/admin.hpp"
#include "relay/relay.hpp"
#include "testing/run_test.hpp"
#include "tunnel/datagram.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

namespace tw::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using tunnel::GatewayPeer;
using tunnel::Target;
using tunnel::Targets;
using tunnel::testing::eventually;
using tunnel::testing::kUse;
using tunnel::testing::TcpTarget;
using tunnel::testing::UdpEcho;
using DialResult = std::pair<error_code, std::shared_ptr<GatewayPeer>>;

// Named, because GCC 12 miscompiles a string literal turned temporary inside co_await.
const std::string kRelayName = "relay.test", kGw1 = "gw-1", kGw2 = "gw-2", kTok = "tok",
                  kTok2 = "tok2", kNope = "nope";

using ::tw::testing::runTest;

#define CO_REQUIRE(cond)                                      \
  do {                                                        \
    if (!(cond)) {                                            \
      ADD_FAILURE() << "requirement failed: " #cond;          \
      throw std::runtime_error("requirement failed: " #cond); \
    }                                                         \
  } while (0)

GatewayCredential credential(std::string id, std::string_view token) {
  return GatewayCredential{std::move(id), tokenSha256(token)};
}

// A relay on 127.0.0.1 with a throwaway CA; gateways dial it with the real Dial.
struct Env {
  explicit Env(asio::io_context& io, Settings settings = {})
      : io(io), relay({io.get_executor()}, tw::testing::server_context(leaf), std::move(settings)) {
    EXPECT_FALSE(relay.listen({asio::ip::make_address("127.0.0.1"), 0}));
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(relay.port()); }

  // Dials from a strand of its own, as a gateway's supervisor would.
  asio::awaitable<DialResult> dial(std::string gateway, std::string token, Targets targets = {}) {
    CancelScope ctx(io.get_executor());
    co_return co_await asio::co_spawn(
        asio::make_strand(io),
        tunnel::Dial(ctx, address(), kRelayName, &trust, std::move(gateway), std::move(token),
                     std::move(targets), tunnel::Settings{}),
        asio::use_awaitable);
  }

  tcp::endpoint mapping(const std::string& gateway, std::int64_t id) const {
    auto port = relay.mappingPort(gateway, id);
    EXPECT_TRUE(port);
    return {asio::ip::make_address("127.0.0.1"), port.value_or(0)};
  }

  // A gateway of the test's own, from the loopback address `from`, on the calling coroutine's
  // strand: TLS and hello by hand, then a multiplexer in the server role whose streams the
  // test serves as it likes (or leaves unserved). Null when the relay refuses it.
  asio::awaitable<std::shared_ptr<mux::Session>> rawGateway(std::string gateway, std::string token,
                                                            std::string from = "127.0.0.1") {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    sock.open(tcp::v4());
    sock.bind({asio::ip::make_address(from), 0});
    auto [cec] = co_await sock.async_connect(relayAt(), kUse);
    if (cec) co_return nullptr;
    auto conn = TlsSocket::make(std::move(sock), *clientTls);
    if (co_await conn->handshake(TlsSocket::Role::client)) co_return nullptr;
    tunnel::Ack ack;
    if (co_await tunnel::message(*conn, tunnel::Hello(gateway, token)) ||
        co_await tunnel::readMessage(*conn, ack) || !ack.OK)
      co_return nullptr;
    auto session = mux::Session::server(conn, mux::muxConfig(), ex);
    co_return session ? *session : nullptr;
  }

  tcp::endpoint relayAt() const { return {asio::ip::make_address("127.0.0.1"), relay.port()}; }

  asio::io_context& io;
  tw::testing::Pki pki;
  tw::testing::Issued leaf = pki.issue({kRelayName, "127.0.0.1"});
  TlsSettings trust = pki.client_settings();
  std::shared_ptr<asio::ssl::context> clientTls = tw::testing::client_context(pki.ca_pem());
  Relay relay;
};

// Reads from a socket until it ends or `limit` passes: what arrived and how it ended.
asio::awaitable<std::pair<error_code, std::string>> drain(tcp::socket& sock,
                                                          std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::string got;
  char buf[4096];
  for (;;) {
    auto r = co_await (sock.async_read_some(asio::buffer(buf), kUse) || timer.async_wait(kUse));
    if (r.index() == 1) co_return std::pair{error_code(asio::error::timed_out), got};
    auto [ec, n] = std::get<0>(r);
    got.append(buf, n);
    if (ec) co_return std::pair{ec, got};
  }
}

// How a client that the relay turns away sees its connection end: the relay may reset it
// so early that the connect itself reports the reset.
asio::awaitable<error_code> rejectedEnd(tcp::endpoint at, std::string from = "") {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!from.empty()) {
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
  }
  auto [ec] = co_await s.async_connect(at, kUse);
  if (ec) co_return ec;
  // A client that speaks first: its request goes out before the gateway has answered the
  // open, and must not make the refusal look like anything else. The write may fail already.
  co_await asio::async_write(s, asio::buffer(std::string_view("request")), kUse);
  auto [end, got] = co_await drain(s);
  EXPECT_TRUE(got.empty());
  co_return end;
}

bool closedOrReset(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

asio::awaitable<tcp::socket> connectTo(tcp::endpoint at, std::string from = "") {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!from.empty()) {
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
  }
  auto [ec] = co_await s.async_connect(at, kUse);
  CO_REQUIRE(!ec);
  co_return s;
}

std::int64_t metricValue(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stoll(line.substr(series.size() + 1));
  return -1;
}

std::string series(const char* name, const std::string& gateway, int mapping, const char* protocol,
                   const char* extra = "") {
  std::string s = std::string(name) + "{gateway=\"" + gateway + "\",mapping=\"" +
                  std::to_string(mapping) + "\",protocol=\"" + protocol + "\"";
  if (*extra) s += std::string(",") + extra;
  return s + "}";
}

TEST(RelaySettings, ProductionValues) {
  const Settings s;
  EXPECT_EQ(s.handshakeTimeout, 5s);
  EXPECT_EQ(s.openTimeout, 5s);
  EXPECT_EQ(s.pumpReadIdle, 120s);
  EXPECT_EQ(s.pumpWriteTimeout, 10s);
  EXPECT_EQ(s.udpIdle, 60s);
  EXPECT_EQ(s.admission.total, 64u);
  EXPECT_EQ(s.admission.per_source, 8u);
  EXPECT_EQ(s.admission.reserved, 16u);
  EXPECT_EQ(s.admission.remembered, 16384u);
  EXPECT_EQ(s.maxTcpClients, 1024u);
  EXPECT_EQ(s.maxUdpFlows, 1024u);
  EXPECT_EQ(s.descriptorLimit, 0u);                                      // the process's
  EXPECT_EQ(s.streamShares.streams, tunnel::Settings{}.maxLiveStreams);  // the gateway's
  EXPECT_EQ(s.streamShares.kept, 64u);
  EXPECT_EQ(s.udpQueuePerAddress, 256u * 1024);
  EXPECT_EQ(s.udpQueuePerMapping, 8u << 20);
  EXPECT_EQ(s.udpSendQueuePerMapping, 4u << 20);
  EXPECT_EQ(kDatagramCost, 64u);
  EXPECT_EQ(s.listenRetry, 1s);
  EXPECT_EQ(s.acceptRetryPause, 100ms);
  EXPECT_EQ(s.bufferTrimPeriod, 2s);
  EXPECT_TRUE(s.mux.enable_keep_alive);
  EXPECT_EQ(s.mux.keep_alive_interval, 15s);
}

// Who gets a tunnel: only a configured gateway with its own token. Refusals close the
// connection, count as auth failures, and never reach the log with their token.
TEST(Relay, AuthenticatesHelloAgainstConfiguredGateways) {
  struct Case {
    const char* name;
    std::string gateway, token;
    bool accepted;
  };
  const Case cases[] = {
      {"right token", kGw1, "secret-1", true},
      {"other gateway's token", kGw1, "secret-2", false},
      {"wrong token", kGw1, "secret-1x", false},
      {"empty token", kGw1, "", false},
      {"unknown gateway", "gw-9", "secret-1", false},
      {"id differs in case", "GW-1", "secret-1", false},
  };

  // Every log line of the test goes to a file, to be searched for tokens.
  tw::testing::TempDir dir;
  const auto logPath = dir.path() / "relay.log";
  const int fd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  log::redirect(fd);

  asio::io_context io;
  Env env(io);
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, "secret-1"), credential(kGw2, "secret-2")};
    EXPECT_TRUE(env.relay.apply(config).empty());
    int refusals = 0;
    for (const Case& c : cases) {
      // (No SCOPED_TRACE: the coroutine may resume on another thread.)
      auto [ec, peer] = co_await env.dial(c.gateway, c.token);
      if (c.accepted) {
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        CO_REQUIRE(peer);
        EXPECT_TRUE(co_await eventually([&] { return env.relay.online(kGw1); }));
        co_await peer->Close();
        EXPECT_TRUE(co_await eventually([&] { return !env.relay.online(kGw1); }));
      } else {
        ++refusals;
        EXPECT_EQ(ec, ErrUnauthorized) << c.name;
        EXPECT_FALSE(env.relay.online(c.gateway)) << c.name;
      }
    }
    const std::string m = env.relay.metrics();
    EXPECT_EQ(metricValue(m, "tarnwick_relay_auth_failures_total"), refusals);
    EXPECT_EQ(metricValue(m, "tarnwick_relay_tunnels_accepted_total"), 1);
    co_await env.relay.close();
  });
  log::redirect(2);
  ::close(fd);

  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("tunnel up: gateway gw-1 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("tunnel down: gateway gw-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// A TCP mapping carries bytes both ways and counts them; each direction's orderly end
// reaches the other side as an end, not a reset.
TEST(Relay, TcpMappingEndToEndWithHalfClose) {
  asio::io_context io;
  Env env(io);
  TcpTarget echo(io.get_executor());
  // Sends a greeting, ends its sending side and then reads until the peer ends.
  tcp::acceptor greeter(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> greeterSawEnd{0};
  asio::co_spawn(
      greeter.get_executor(),
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await greeter.async_accept(kUse);
        if (ec) co_return;
        co_await asio::async_write(s, asio::buffer(std::string_view("hello")), kUse);
        s.shutdown(tcp::socket::shutdown_send, ec);
        auto [end, rest] = co_await drain(s);
        if (end == asio::error::eof) ++greeterSawEnd;
      },
      asio::detached);

  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}, {2, "tcp", kGw1, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const std::string greeterAddr = "127.0.0.1:" + std::to_string(greeter.local_endpoint().port());
    const Targets routes{{1, Target("tcp", echo.address())}, {2, Target("tcp", greeterAddr)}};
    auto [ec, peer] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));

    // Bulk both ways through the echo target, bigger than a stream window.
    {
      tcp::socket c = co_await connectTo(env.mapping(kGw1, 1));
      std::string payload(1 << 20, '\0');
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + i / 4093);
      std::string back;
      co_await ([&]() -> asio::awaitable<void> {
        co_await asio::async_write(c, asio::buffer(payload), kUse);
      }() && [&]() -> asio::awaitable<void> {
        back.resize(payload.size());
        co_await asio::async_read(c, asio::buffer(back), kUse);
      }());
      EXPECT_TRUE(back == payload);
      // The client ends: the target sees the end, and the client then sees its own end.
      c.shutdown(tcp::socket::shutdown_send);
      auto [end, rest] = co_await drain(c);
      EXPECT_EQ(end, asio::error::eof) << end.message();
      EXPECT_TRUE(rest.empty());
      EXPECT_TRUE(co_await eventually([&] { return echo.ended.load() == 1; }));
    }
    // The target ends first: its bytes and then its end reach the client, whose sending
    // side still works until the gateway lets the stream go.
    {
      tcp::socket c = co_await connectTo(env.mapping(kGw1, 2));
      auto [end, got] = co_await drain(c);
      EXPECT_EQ(end, asio::error::eof) << end.message();
      EXPECT_EQ(got, "hello");
      c.shutdown(tcp::socket::shutdown_send);
      EXPECT_TRUE(co_await eventually([&] { return greeterSawEnd.load() == 1; }));
    }

    EXPECT_TRUE(co_await eventually([&] {
      const std::string m = env.relay.metrics();
      return metricValue(m, series("tarnwick_relay_streams_open", kGw1, 1, "tcp")) == 0 &&
             metricValue(m, series("tarnwick_relay_streams_open", kGw1, 2, "tcp")) == 0;
    }));
    const std::string m = env.relay.metrics();
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_streams_opened_total", kGw1, 1, "tcp")), 1);
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_bytes_total", kGw1, 1, "tcp",
                                    "direction=\"to_gateway\"")),
              1 << 20);
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_bytes_total", kGw1, 1, "tcp",
                                    "direction=\"from_gateway\"")),
              1 << 20);
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_bytes_total", kGw1, 2, "tcp",
                                    "direction=\"from_gateway\"")),
              5);
    co_await peer->Close();
    co_await env.relay.close();
    echo.close();
    greeter.close();
  });
}

// A stream is idle only when neither direction moves: a client that only downloads, or only
// uploads, keeps its stream for as long as bytes flow, several idle limits long, and loses it
// (a reset) once both directions have stopped.
TEST(Relay, OneWayTransferIsNotIdle) {
  constexpr int kChunks = 30;  // one every 100 ms: two idle limits
  asio::io_context io;
  Settings settings;
  settings.pumpReadIdle = 1500ms;  // well above a busy machine's stalls
  Env env(io, settings);
  // The client's first byte says which way the bytes go: 'd' the target trickles kChunks
  // bytes to the client, 'u' the target counts what the client trickles. The verdict is what
  // the target got.
  tunnel::testing::ScriptTarget target(
      io.get_executor(), [](tcp::socket& s) -> asio::awaitable<std::string> {
        char mode = 0;
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), kUse);
        if (ec) co_return "no mode";
        if (mode == 'd') {
          asio::steady_timer tick(s.get_executor());
          for (int i = 0; i < kChunks; ++i) {
            tick.expires_after(100ms);
            co_await tick.async_wait(kUse);
            const char byte = 'x';
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(&byte, 1), kUse);
            if (wec) co_return "cut after " + std::to_string(i);
          }
        }
        auto [end, got] = co_await drain(s, 30s);
        co_return std::string(1, mode) + std::to_string(got.size());
      });

  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const Targets routes{{1, Target("tcp", target.address())}};
    auto [ec, peer] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));
    auto ex = co_await asio::this_coro::executor;

    // Downloads only.
    {
      tcp::socket c = co_await connectTo(env.mapping(kGw1, 1));
      const char down = 'd';
      co_await asio::async_write(c, asio::buffer(&down, 1), kUse);
      auto [end, got] = co_await drain(c, 30s);
      EXPECT_EQ(got, std::string(kChunks, 'x'));
      EXPECT_EQ(end, asio::error::connection_reset) << end.message();
    }
    // Uploads only.
    {
      tcp::socket c = co_await connectTo(env.mapping(kGw1, 1));
      asio::steady_timer tick(ex);
      error_code wec;
      for (int i = 0; i <= kChunks && !wec; ++i) {
        const char byte = i == 0 ? 'u' : 'y';
        std::tie(wec, std::ignore) = co_await asio::async_write(c, asio::buffer(&byte, 1), kUse);
        tick.expires_after(100ms);
        co_await tick.async_wait(kUse);
      }
      EXPECT_FALSE(wec) << wec.message();
      auto [end, got] = co_await drain(c, 30s);
      EXPECT_EQ(end, asio::error::connection_reset) << end.message();
    }
    CO_REQUIRE(co_await eventually([&] { return target.done.load() == 2; }, 30s));
    EXPECT_EQ(target.verdicts.at(0), "d0");
    EXPECT_EQ(target.verdicts.at(1), "u" + std::to_string(kChunks));
    co_await peer->Close();
    co_await env.relay.close();
    target.close();
  });
}

// Each client address of a UDP mapping gets a stream of its own; datagrams keep their
// boundaries both ways, empty ones included.
TEST(Relay, UdpMappingEndToEnd) {
  asio::io_context io;
  Env env(io);
  UdpEcho echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    config.mappings = {{5, "udp", kGw1, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const Targets routes{{5, Target("udp", echo.address())}};
    auto [ec, peer] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));
    auto port = env.relay.mappingPort(kGw1, 5);
    CO_REQUIRE(port);
    const udp::endpoint at(asio::ip::make_address("127.0.0.1"), *port);

    const std::vector<std::string> datagrams = {"one", "", std::string(1400, 'x'), "four"};
    auto ex = co_await asio::this_coro::executor;
    for (int client = 0; client < 2; ++client) {
      udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      for (const std::string& d : datagrams) {
        // Sent one at a time, awaiting the echo: UDP on loopback still drops under pressure.
        std::string back;
        bool answered = false;
        for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
          co_await s.async_send_to(asio::buffer(d), at, kUse);
          char buf[2048];
          udp::endpoint from;
          asio::steady_timer timer(ex, 2s);
          auto r = co_await (s.async_receive_from(asio::buffer(buf), from, kUse) ||
                             timer.async_wait(kUse));
          if (r.index() == 0 && !std::get<0>(std::get<0>(r))) {
            back.assign(buf, std::get<1>(std::get<0>(r)));
            answered = true;
          }
        }
        EXPECT_TRUE(answered);
        EXPECT_EQ(back, d);
      }
    }
    const std::string m = env.relay.metrics();
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_streams_opened_total", kGw1, 5, "udp")), 2);
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_streams_open", kGw1, 5, "udp")), 2);
    EXPECT_GE(echo.empty.load(), 2);
    co_await peer->Close();
    EXPECT_TRUE(co_await eventually([&] {
      return metricValue(env.relay.metrics(),
                         series("tarnwick_relay_streams_open", kGw1, 5, "udp")) == 0;
    }));
    co_await env.relay.close();
    echo.close();
  });
}

// What waits for a gateway that drains slower than the clients send is bounded in bytes, per
// client address and per mapping: the rest is dropped and counted, and what was kept goes
// through whole once the gateway serves the streams.
TEST(Relay, UdpQueuesAreBoundedInBytes) {
  constexpr std::size_t kSize = 1000, kCost = kSize + kDatagramCost;
  asio::io_context io;
  Settings settings;
  settings.openTimeout = 60s;  // the gateway below answers when the test says so
  settings.udpQueuePerAddress = 3 * kCost + 100;
  settings.udpQueuePerMapping = 5 * kCost + 100;
  Env env(io, settings);
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    config.mappings = {{5, "udp", kGw1, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    auto gw = co_await env.rawGateway(kGw1, kTok);
    CO_REQUIRE(gw);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));
    const udp::endpoint at(asio::ip::make_address("127.0.0.1"), *env.relay.mappingPort(kGw1, 5));
    auto ex = co_await asio::this_coro::executor;

    // Ten datagrams from each of two addresses, while the gateway has not acknowledged their
    // streams: the first address keeps its three, the second the two that fit the mapping.
    std::string payload(kSize, 'a');
    std::vector<udp::socket> clients;
    for (char who : {'a', 'b'}) {
      clients.emplace_back(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      for (int i = 0; i < 10; ++i) {
        payload[0] = who;
        payload[1] = char('0' + i);
        co_await clients.back().async_send_to(asio::buffer(payload), at, kUse);
      }
      // One address at a time, so that which of them fills the mapping is known.
      CO_REQUIRE(co_await eventually([&] {
        const std::string m = env.relay.metrics();
        auto dropped = [&](const char* reason) {
          return metricValue(
              m, series("tarnwick_relay_datagrams_dropped_total", kGw1, 5, "udp", reason));
        };
        return dropped("reason=\"address_queue\"") + dropped("reason=\"mapping_queue\"") ==
               (who == 'a' ? 7 : 15);
      }));
    }
    const std::string m = env.relay.metrics();
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_datagrams_dropped_total", kGw1, 5, "udp",
                                    "reason=\"address_queue\"")),
              7);
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_datagrams_dropped_total", kGw1, 5, "udp",
                                    "reason=\"mapping_queue\"")),
              8);
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_datagram_queue_bytes", kGw1, 5, "udp",
                                    "direction=\"to_gateway\"")),
              std::int64_t(5 * kCost));

    // The gateway serves both streams now: what was kept arrives whole and in order.
    std::map<char, std::vector<std::string>> got;
    for (int s = 0; s < 2; ++s) {
      mux::StreamResult r = co_await gw->accept();
      CO_REQUIRE(!r.ec);
      tunnel::Open open;
      CO_REQUIRE(!co_await tunnel::readMessage(*r.stream, open));
      EXPECT_EQ(open.MappingID, 5);
      CO_REQUIRE(!co_await tunnel::message(*r.stream, tunnel::Ack{true}));
      tunnel::DatagramConn framed(r.stream);
      std::vector<char> buf(65536);
      char who = 0;
      do {
        IoResult rd = co_await framed.read_some(asio::buffer(buf));
        CO_REQUIRE(!rd.ec);
        who = who ? who : buf[0];
        got[who].emplace_back(buf.data(), rd.n);
      } while (got[who].size() < (who == 'a' ? 3u : 2u));
    }
    EXPECT_EQ(got['a'].size(), 3u);
    EXPECT_EQ(got['b'].size(), 2u);
    for (auto& [who, datagrams] : got) {
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        EXPECT_EQ(datagrams[i].size(), kSize);
        EXPECT_EQ(datagrams[i][0], who);
        EXPECT_EQ(datagrams[i][1], char('0' + i));
      }
    }
    EXPECT_TRUE(co_await eventually([&] {
      return metricValue(env.relay.metrics(), series("tarnwick_relay_datagram_queue_bytes", kGw1, 5,
                                                     "udp", "direction=\"to_gateway\"")) == 0;
    }));
    co_await gw->close();
    co_await env.relay.close();
  });
}

// A UDP client address that stays silent loses its stream after the idle time.
TEST(Relay, UdpFlowEndsWhenIdle) {
  asio::io_context io;
  Settings settings;
  settings.udpIdle = 300ms;
  Env env(io, settings);
  UdpEcho echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    config.mappings = {{5, "udp", kGw1, "127.0.0.1:0"}};
    env.relay.apply(config);
    const Targets routes{{5, Target("udp", echo.address())}};
    auto [ec, peer] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));
    udp::socket s(co_await asio::this_coro::executor,
                  udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_await s.async_send_to(
        asio::buffer("hi", 2),
        udp::endpoint(asio::ip::make_address("127.0.0.1"), *env.relay.mappingPort(kGw1, 5)), kUse);
    const auto open = series("tarnwick_relay_streams_open", kGw1, 5, "udp");
    EXPECT_TRUE(co_await eventually([&] { return metricValue(env.relay.metrics(), open) == 1; }));
    EXPECT_TRUE(
        co_await eventually([&] { return metricValue(env.relay.metrics(), open) == 0; }, 20s));
    EXPECT_TRUE(co_await eventually([&] { return peer->ActiveStreams() == 0; }));
    co_await peer->Close();
    co_await env.relay.close();
    echo.close();
  });
}

// Each mapping is kept a few of the tunnel's streams; the rest go to whoever asks first.
TEST(StreamShares, KeepsAFewForEachMapping) {
  using R = StreamShares::Refusal;
  struct Step {
    const char* what;
    std::int64_t mapping;  // takes a stream; negative: gives one of -mapping back
    R result;
  };
  // Six streams among mappings 1, 2 and 3: two are kept for each.
  const Step steps[] = {
      {"1 takes its own", 1, R::none},
      {"1 takes its own", 1, R::none},
      {"the rest is kept for 2 and 3", 1, R::kept_for_others},
      {"a mapping not configured is kept nothing", 9, R::kept_for_others},
      {"2 takes its own", 2, R::none},
      {"2 takes its own", 2, R::none},
      {"the rest is kept for 3", 2, R::kept_for_others},
      {"3 takes its own", 3, R::none},
      {"3 takes its own", 3, R::none},
      {"nothing left", 3, R::tunnel_full},
      {"1 gives one back", -1, R::none},
      {"it is kept for 1", 2, R::kept_for_others},
      {"1 takes it again", 1, R::none},
  };
  auto shares = StreamShares::make({.streams = 6, .kept = 2});
  shares->setMappings({1, 2, 3});
  std::map<std::int64_t, std::vector<StreamShares::Share>> held;
  for (const Step& s : steps) {
    if (s.mapping < 0) {
      held[-s.mapping].pop_back();
      continue;
    }
    R why{};
    auto share = shares->take(s.mapping, &why);
    EXPECT_EQ(why, s.result) << s.what;
    EXPECT_EQ(share.has_value(), s.result == R::none) << s.what;
    if (share) held[s.mapping].push_back(std::move(*share));
  }
  EXPECT_EQ(shares->open(), 6u);
  EXPECT_EQ(shares->open(2), 2u);
  held.clear();
  EXPECT_EQ(shares->open(), 0u);

  // More mappings than streams: nothing can be kept, first come first served.
  auto few = StreamShares::make({.streams = 2, .kept = 64});
  few->setMappings({1, 2, 3});
  auto a = few->take(1), b = few->take(1);
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(few->take(2));
}

// One flooded mapping cannot take every stream of its gateway's tunnel: here UDP addresses
// take what the tunnel has but the stream kept for the TCP mapping, whose client still gets
// through; refusals are counted.
TEST(Relay, FloodedMappingLeavesStreamsForTheOthers) {
  asio::io_context io;
  Settings settings;
  settings.streamShares = {.streams = 4, .kept = 1};
  Env env(io, settings);
  TcpTarget echo(io.get_executor());
  UdpEcho udpEcho(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}, {5, "udp", kGw1, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const Targets routes{{1, Target("tcp", echo.address())}, {5, Target("udp", udpEcho.address())}};
    auto [ec, peer] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));
    const udp::endpoint udpAt(asio::ip::make_address("127.0.0.1"), *env.relay.mappingPort(kGw1, 5));
    auto ex = co_await asio::this_coro::executor;

    // Whether a datagram from `s` comes back within a few tries.
    auto echoed = [&](udp::socket& s) -> asio::awaitable<bool> {
      const char hi = 'h';
      for (int attempt = 0; attempt < 5; ++attempt) {
        co_await s.async_send_to(asio::buffer(&hi, 1), udpAt, kUse);
        char buf[16];
        udp::endpoint from;
        asio::steady_timer timer(ex, 1s);
        auto r = co_await (s.async_receive_from(asio::buffer(buf), from, kUse) ||
                           timer.async_wait(kUse));
        if (r.index() == 0 && !std::get<0>(std::get<0>(r))) co_return true;
      }
      co_return false;
    };
    const auto rejected = [&](int mapping, const char* protocol, const char* reason) {
      return metricValue(env.relay.metrics(), series("tarnwick_relay_clients_rejected_total", kGw1,
                                                     mapping, protocol, reason));
    };
    std::vector<udp::socket> addresses;
    for (int i = 0; i < 3; ++i) {
      addresses.emplace_back(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      EXPECT_TRUE(co_await echoed(addresses.back())) << "address " << i;
    }
    // A fourth address gets no stream.
    addresses.emplace_back(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const char hi = 'h';
    co_await addresses.back().async_send_to(asio::buffer(&hi, 1), udpAt, kUse);
    EXPECT_TRUE(
        co_await eventually([&] { return rejected(5, "udp", "reason=\"tunnel_share\"") == 1; }));
    EXPECT_EQ(
        metricValue(env.relay.metrics(), series("tarnwick_relay_streams_open", kGw1, 5, "udp")), 3);

    // The TCP mapping's kept stream.
    tcp::socket c = co_await connectTo(env.mapping(kGw1, 1));
    const char ping[4] = {'p', 'i', 'n', 'g'};
    co_await asio::async_write(c, asio::buffer(ping), kUse);
    char back[4];
    auto [rec, n] = co_await asio::async_read(c, asio::buffer(back), kUse);
    EXPECT_FALSE(rec);
    EXPECT_EQ(metricValue(env.relay.metrics(), "tarnwick_relay_tunnel_streams{gateway=\"gw-1\"}"),
              4);
    // Now every stream is taken.
    const error_code end = co_await rejectedEnd(env.mapping(kGw1, 1));
    EXPECT_TRUE(closedOrReset(end)) << end.message();
    EXPECT_EQ(rejected(1, "tcp", "reason=\"tunnel_full\""), 1);

    c.close();
    co_await peer->Close();
    co_await env.relay.close();
    echo.close();
    udpEcho.close();
  });
}

// Public TCP clients draw from a descriptor budget that stops short of the limit: past it
// they are refused at once and counted, while gateways still get in (the reserve is theirs).
TEST(Relay, PublicClientsStayWithinTheDescriptorBudget) {
  asio::io_context io;
  Settings settings;
  settings.descriptorLimit = 5;
  settings.descriptorReserve = 3;  // two for clients
  Env env(io, settings);
  TcpTarget echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok), credential(kGw2, kTok2)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const Targets routes{{1, Target("tcp", echo.address())}};
    auto [ec, peer] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));

    auto served = [&](tcp::socket& c) -> asio::awaitable<bool> {
      const char ping[4] = {'p', 'i', 'n', 'g'};
      char back[4];
      auto [wec, wn] = co_await asio::async_write(c, asio::buffer(ping), kUse);
      auto [rec, rn] = co_await asio::async_read(c, asio::buffer(back), kUse);
      co_return !wec && !rec;
    };
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(co_await connectTo(env.mapping(kGw1, 1)));
      EXPECT_TRUE(co_await served(clients.back()));
    }
    const error_code end = co_await rejectedEnd(env.mapping(kGw1, 1));
    EXPECT_TRUE(closedOrReset(end)) << end.message();
    std::string m = env.relay.metrics();
    EXPECT_EQ(metricValue(m, series("tarnwick_relay_clients_rejected_total", kGw1, 1, "tcp",
                                    "reason=\"descriptors\"")),
              1);
    EXPECT_EQ(metricValue(m, "tarnwick_relay_client_descriptors{state=\"in_use\"}"), 2);
    EXPECT_EQ(metricValue(m, "tarnwick_relay_client_descriptors{state=\"budget\"}"), 2);

    auto [ec2, other] = co_await env.dial(kGw2, kTok2);
    EXPECT_FALSE(ec2) << ec2.message();
    // A client that leaves gives its descriptor back.
    clients.pop_back();
    CO_REQUIRE(co_await eventually([&] {
      return metricValue(env.relay.metrics(),
                         "tarnwick_relay_client_descriptors{state=\"in_use\"}") == 1;
    }));
    clients.push_back(co_await connectTo(env.mapping(kGw1, 1)));
    EXPECT_TRUE(co_await served(clients.back()));

    clients.clear();
    if (other) co_await other->Close();
    co_await peer->Close();
    co_await env.relay.close();
    echo.close();
  });
}

// Clients that cannot be carried are closed at once: no tunnel for the gateway, or a stream
// that the gateway refuses (a mapping it does not serve).
TEST(Relay, ClientsClosedWhenGatewayOfflineOrStreamRefused) {
  asio::io_context io;
  Env env(io);
  TcpTarget echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok), credential(kGw2, kTok2)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"},
                       {3, "tcp", kGw1, "127.0.0.1:0"},
                       {1, "tcp", kGw2, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const Targets routes{{1, Target("tcp", echo.address())}};
    auto [ec, peer] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));

    struct Case {
      const char* name;
      std::string gateway;
      int mapping;
      const char* counter;
    };
    const std::vector<Case> cases = {
        {"gateway offline", kGw2, 1, "reason=\"gateway_offline\""},
        {"stream refused", kGw1, 3, ""},
    };
    for (const Case& c : cases) {
      const error_code end = co_await rejectedEnd(env.mapping(c.gateway, c.mapping));
      EXPECT_TRUE(closedOrReset(end)) << c.name << ": " << end.message();
      const std::string m = env.relay.metrics();
      const std::string name = *c.counter ? "tarnwick_relay_clients_rejected_total"
                                          : "tarnwick_relay_stream_refusals_total";
      EXPECT_EQ(metricValue(m, series(name.c_str(), c.gateway, c.mapping, "tcp", c.counter)), 1)
          << c.name << "\n"
          << m;
    }
    // The tunnel is unharmed: the served mapping still works.
    tcp::socket s = co_await connectTo(env.mapping(kGw1, 1));
    co_await asio::async_write(s, asio::buffer(std::string_view("ping")), kUse);
    char buf[4];
    auto [rec, n] = co_await asio::async_read(s, asio::buffer(buf), kUse);
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(buf, n), "ping");
    s.close();

    // And once the gateway goes away, its mapping turns clients away too.
    co_await peer->Close();
    EXPECT_TRUE(co_await eventually([&] { return !env.relay.online(kGw1); }));
    const error_code end = co_await rejectedEnd(env.mapping(kGw1, 1));
    EXPECT_TRUE(closedOrReset(end)) << end.message();
    co_await env.relay.close();
    echo.close();
  });
}

// A gateway that dials again replaces its old tunnel, which the relay closes; the new one
// carries the traffic.
TEST(Relay, ReconnectReplacesTheOldTunnel) {
  asio::io_context io;
  Env env(io);
  TcpTarget echo(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}};
    env.relay.apply(config);
    const Targets routes{{1, Target("tcp", echo.address())}};
    auto [ec1, first] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec1);
    auto [ec2, second] = co_await env.dial(kGw1, kTok, routes);
    CO_REQUIRE(!ec2);
    EXPECT_TRUE(co_await eventually([&] { return !first->Online(); }));
    EXPECT_TRUE(second->Online());
    EXPECT_TRUE(env.relay.online(kGw1));

    tcp::socket s = co_await connectTo(env.mapping(kGw1, 1));
    co_await asio::async_write(s, asio::buffer(std::string_view("abc")), kUse);
    char buf[3];
    auto [rec, n] = co_await asio::async_read(s, asio::buffer(buf), kUse);
    EXPECT_FALSE(rec);
    EXPECT_EQ(second->BytesIn.load(), 3);
    EXPECT_EQ(first->BytesIn.load(), 0);
    s.close();

    EXPECT_EQ(metricValue(env.relay.metrics(), "tarnwick_relay_tunnels_online{gateway=\"gw-1\"}"),
              1);
    co_await first->Close();
    co_await second->Close();
    co_await env.relay.close();
    echo.close();
  });
}

// Connections that have not authenticated are bounded; extra ones are closed at once, and
// each is closed when its handshake time runs out. Garbage never disturbs a live tunnel.
TEST(Relay, UnauthenticatedConnectionsAreBoundedAndTimedOut) {
  asio::io_context io;
  Settings settings;
  settings.admission = {.total = 2, .per_source = 2, .reserved = 0};
  settings.handshakeTimeout = 2s;
  Env env(io, settings);
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok)};
    env.relay.apply(config);
    auto [ec, peer] = co_await env.dial(kGw1, kTok);
    CO_REQUIRE(!ec);
    const tcp::endpoint relayAt(asio::ip::make_address("127.0.0.1"), env.relay.port());

    // Two silent connections fill the bound; a third is closed at once.
    tcp::socket a = co_await connectTo(relayAt);
    tcp::socket b = co_await connectTo(relayAt);
    CO_REQUIRE(co_await eventually([&] {
      return metricValue(env.relay.metrics(), "tarnwick_relay_connections_unauthenticated") == 2;
    }));
    const error_code cEnd = co_await rejectedEnd(relayAt);
    EXPECT_TRUE(closedOrReset(cEnd)) << cEnd.message();
    EXPECT_EQ(metricValue(env.relay.metrics(),
                          "tarnwick_relay_connections_refused_total{reason=\"pool_full\"}"),
              1);

    // A silent one is closed when its time is up, and frees its place.
    auto [aEnd, aGot] = co_await drain(a, 20s);
    EXPECT_NE(aEnd, asio::error::timed_out);
    b.close();
    CO_REQUIRE(co_await eventually([&] {
      return metricValue(env.relay.metrics(), "tarnwick_relay_connections_unauthenticated") == 0;
    }));
    // Garbage instead of TLS is closed without waiting for the time limit.
    tcp::socket g = co_await connectTo(relayAt);
    co_await asio::async_write(g, asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")), kUse);
    auto [gEnd, gGot] = co_await drain(g);
    EXPECT_NE(gEnd, asio::error::timed_out);
    // a (timed out), b (closed) and the garbage.
    EXPECT_EQ(metricValue(env.relay.metrics(), "tarnwick_relay_handshake_failures_total"), 3);

    // Room again: a gateway gets in.
    auto [ec2, again] = co_await env.dial(kGw1, kTok);
    EXPECT_FALSE(ec2) << ec2.message();
    if (again) co_await again->Close();
    // The first tunnel was replaced by the second dial, not by the garbage. The relay
    // registers a tunnel just after its ack, so the count may trail the dial a little.
    EXPECT_TRUE(co_await eventually([&] {
      return metricValue(env.relay.metrics(), "tarnwick_relay_tunnels_accepted_total") == 2;
    })) << env.relay.metrics();
    co_await peer->Close();
    co_await env.relay.close();
  });
}

// Connections that have not authenticated come in shares per source address: a flood from
// some addresses fills their own shares and the pool's open part, never the room kept for
// addresses that authenticated before, and a burst of gateways behind a known address is
// bounded by the pool only.
TEST(Relay, HandshakeSlotsAreSharedPerSourceAddress) {
  asio::io_context io;
  Settings settings;
  settings.admission = {.total = 6, .per_source = 2, .reserved = 1};
  settings.handshakeTimeout = 60s;  // the silent connections below stay until closed
  Env env(io, settings);
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok), credential(kGw2, kTok2)};
    env.relay.apply(config);
    auto held = [&] {
      return metricValue(env.relay.metrics(), "tarnwick_relay_connections_unauthenticated");
    };
    auto refused = [&](const char* reason) {
      return metricValue(
          env.relay.metrics(),
          std::string("tarnwick_relay_connections_refused_total{reason=\"") + reason + "\"}");
    };
    auto silent = [&](const char* from) -> asio::awaitable<tcp::socket> {
      const auto before = held();
      tcp::socket s = co_await connectTo(env.relayAt(), from);
      CO_REQUIRE(co_await eventually([&] { return held() == before + 1; }));
      co_return s;
    };

    // A stranger's own silent connections keep its gateway out; once they are gone the
    // gateway authenticates, and its address is known from then on.
    std::vector<tcp::socket> one;
    one.push_back(co_await silent("127.0.0.1"));
    one.push_back(co_await silent("127.0.0.1"));
    auto [refusedEc, none] = co_await env.dial(kGw1, kTok);
    EXPECT_TRUE(refusedEc);
    EXPECT_EQ(refused("source_share"), 1);
    one.clear();
    CO_REQUIRE(co_await eventually([&] { return held() == 0; }));
    auto [ec1, gw1] = co_await env.dial(kGw1, kTok);
    CO_REQUIRE(!ec1);

    // A stranger fills its share...
    std::vector<tcp::socket> strangers;
    strangers.push_back(co_await silent("127.0.0.2"));
    strangers.push_back(co_await silent("127.0.0.2"));
    EXPECT_TRUE(closedOrReset(co_await rejectedEnd(env.relayAt(), "127.0.0.2")));
    EXPECT_EQ(refused("source_share"), 2);
    // ...while the known address is bounded by the pool, not by the share. Another stranger
    // finds the pool's open part full.
    for (int i = 0; i < 3; ++i) one.push_back(co_await silent("127.0.0.1"));
    EXPECT_TRUE(closedOrReset(co_await rejectedEnd(env.relayAt(), "127.0.0.3")));
    EXPECT_EQ(refused("pool_full"), 1);
    EXPECT_EQ(held(), 5);

    // The slot kept for known addresses takes the next gateway from 127.0.0.1.
    auto [ec2, gw2] = co_await env.dial(kGw2, kTok2);
    EXPECT_FALSE(ec2) << ec2.message();
    EXPECT_TRUE(co_await eventually([&] { return env.relay.online(kGw2); }));

    one.clear();
    strangers.clear();
    if (gw2) co_await gw2->Close();
    co_await gw1->Close();
    co_await env.relay.close();
  });
}

// A gateway that authenticates and then sends garbage loses only its own tunnel.
TEST(Relay, GarbageAfterHelloEndsOnlyThatTunnel) {
  asio::io_context io;
  Env env(io);
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok), credential(kGw2, kTok2)};
    env.relay.apply(config);
    auto [ec, good] = co_await env.dial(kGw1, kTok);
    CO_REQUIRE(!ec);

    auto ctx = tw::testing::client_context(env.pki.ca_pem());
    asio::ssl::stream<tcp::socket> tls(co_await asio::this_coro::executor, *ctx);
    auto [cec] = co_await tls.next_layer().async_connect(
        {asio::ip::make_address("127.0.0.1"), env.relay.port()}, kUse);
    CO_REQUIRE(!cec);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUse);
    CO_REQUIRE(!hec);
    const std::string body = tunnel::encode(tunnel::Hello(kGw2, kTok2));
    std::string frame{char(body.size() >> 8), char(body.size() & 0xff)};
    frame += body;
    co_await asio::async_write(tls, asio::buffer(frame), kUse);
    char ack[13];
    auto [aec, an] = co_await asio::async_read(tls, asio::buffer(ack), kUse);
    CO_REQUIRE(!aec);
    EXPECT_EQ(std::string(ack + 2, 11), "{\"ok\":true}");
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw2); }));
    // A frame header with version 7: the relay's multiplexer gives up on this tunnel.
    const char junk[12] = {7, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
    co_await asio::async_write(tls, asio::buffer(junk), kUse);
    EXPECT_TRUE(co_await eventually([&] { return !env.relay.online(kGw2); }));
    EXPECT_TRUE(env.relay.online(kGw1));
    EXPECT_TRUE(good->Online());
    error_code ignored;
    tls.next_layer().close(ignored);
    co_await good->Close();
    co_await env.relay.close();
  });
}

// A new configuration takes effect at once: removed mappings stop listening, removed
// gateways lose their tunnel, added mappings start.
TEST(Relay, AppliesConfigurationChanges) {
  asio::io_context io;
  Env env(io);
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok), credential(kGw2, kTok2)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}, {2, "udp", kGw2, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const auto port1 = env.relay.mappingPort(kGw1, 1);
    CO_REQUIRE(port1 && env.relay.mappingPort(kGw2, 2));
    auto [ec1, p1] = co_await env.dial(kGw1, kTok);
    auto [ec2, p2] = co_await env.dial(kGw2, kTok2);
    CO_REQUIRE(!ec1 && !ec2);

    RelayConfig next;
    next.gateways = {credential(kGw1, kTok)};
    next.mappings = {{4, "tcp", kGw1, "127.0.0.1:0"}, {5, "tcp", kGw1, "bad address"}};
    const auto errors = env.relay.apply(next);
    CO_REQUIRE(errors.size() == 1u);
    EXPECT_EQ(errors[0], "mapping 5 of gateway gw-1: cannot listen on bad address");
    EXPECT_FALSE(env.relay.mappingPort(kGw1, 1));
    EXPECT_FALSE(env.relay.mappingPort(kGw2, 2));
    EXPECT_TRUE(env.relay.mappingPort(kGw1, 4));
    EXPECT_TRUE(co_await eventually([&] { return !p2->Online(); }));
    EXPECT_TRUE(p1->Online());
    // The old listener is gone.
    EXPECT_TRUE(co_await eventually([&] {
      tcp::socket probe(io);
      error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), *port1}, ec);
      return ec == asio::error::connection_refused;
    }));
    // A token change revokes the tunnel too, and the old token no longer works.
    next.gateways = {credential(kGw1, "new")};
    env.relay.apply(next);
    EXPECT_TRUE(co_await eventually([&] { return !p1->Online(); }));
    auto [ec3, p3] = co_await env.dial(kGw1, kTok);
    EXPECT_FALSE(p3);
    EXPECT_EQ(ec3, ErrUnauthorized);
    co_await p1->Close();
    co_await p2->Close();
    co_await env.relay.close();
  });
}

// A mapping that changes (here its gateway) but keeps its listen address keeps its port, for
// TCP and UDP alike: the new listener is bound once the old one has let the port go, with no
// error and while the old one's clients are still connected. A port held by someone else is
// an error, and is tried again until it comes free.
TEST(Relay, ChangedMappingKeepsItsListenAddress) {
  asio::io_context io;
  Settings settings;
  settings.listenRetry = 100ms;
  Env env(io, settings);
  TcpTarget echo(io.get_executor());
  UdpEcho udpEcho(io.get_executor());
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok), credential(kGw2, kTok2)};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}, {5, "udp", kGw1, "127.0.0.1:0"}};
    EXPECT_TRUE(env.relay.apply(config).empty());
    const Targets routes{{1, Target("tcp", echo.address())}, {5, Target("udp", udpEcho.address())}};
    auto [ec1, gw1] = co_await env.dial(kGw1, kTok, routes);
    auto [ec2, gw2] = co_await env.dial(kGw2, kTok2, routes);
    CO_REQUIRE(!ec1 && !ec2);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw2); }));
    const std::uint16_t tcpPort = *env.relay.mappingPort(kGw1, 1);
    const std::uint16_t udpPort = *env.relay.mappingPort(kGw1, 5);
    tcp::socket old = co_await connectTo(env.mapping(kGw1, 1));

    const std::string at = "127.0.0.1:";
    config.mappings = {{1, "tcp", kGw2, at + std::to_string(tcpPort)},
                       {5, "udp", kGw2, at + std::to_string(udpPort)}};
    EXPECT_EQ(env.relay.apply(config), std::vector<std::string>{});
    EXPECT_TRUE(co_await eventually([&] {
      return env.relay.mappingPort(kGw2, 1) == tcpPort && env.relay.mappingPort(kGw2, 5) == udpPort;
    }));
    // Both ports now carry gw-2's clients.
    tcp::socket c = co_await connectTo(env.mapping(kGw2, 1));
    const char ping[4] = {'p', 'i', 'n', 'g'};
    char back[4];
    co_await asio::async_write(c, asio::buffer(ping), kUse);
    auto [rec, rn] = co_await asio::async_read(c, asio::buffer(back), kUse);
    EXPECT_FALSE(rec);
    udp::socket u(co_await asio::this_coro::executor,
                  udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      co_await u.async_send_to(asio::buffer(ping),
                               udp::endpoint(asio::ip::make_address("127.0.0.1"), udpPort), kUse);
      udp::endpoint from;
      asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
      auto r =
          co_await (u.async_receive_from(asio::buffer(back), from, kUse) || timer.async_wait(kUse));
      answered = r.index() == 0 && !std::get<0>(std::get<0>(r));
    }
    EXPECT_TRUE(answered);
    EXPECT_GE(gw2->BytesIn.load(), 8);
    EXPECT_EQ(gw1->BytesIn.load(), 0);

    // Someone else's port: the mapping reports it, waits, and listens once it is free.
    auto foreign = std::make_unique<tcp::acceptor>(
        co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t taken = foreign->local_endpoint().port();
    config.mappings.push_back({7, "tcp", kGw2, at + std::to_string(taken)});
    const auto errors = env.relay.apply(config);
    EXPECT_EQ(errors, std::vector<std::string>{"mapping 7 of gateway gw-2: cannot listen on " + at +
                                               std::to_string(taken)});
    const auto listening = series("tarnwick_relay_listening", kGw2, 7, "tcp");
    EXPECT_EQ(metricValue(env.relay.metrics(), listening), 0);
    EXPECT_FALSE(env.relay.mappingPort(kGw2, 7));
    foreign.reset();
    EXPECT_TRUE(co_await eventually([&] { return env.relay.mappingPort(kGw2, 7) == taken; }));
    EXPECT_EQ(metricValue(env.relay.metrics(), listening), 1);

    old.close();
    c.close();
    co_await gw1->Close();
    co_await gw2->Close();
    co_await env.relay.close();
    echo.close();
    udpEcho.close();
  });
}

// The admin endpoint serves the metrics text over plain HTTP/1.1.
TEST(Relay, MetricsOverHttp) {
  asio::io_context io;
  Env env(io);
  AdminServer admin(io.get_executor(), [&] { return env.relay.metrics(); });
  ASSERT_FALSE(admin.listen({asio::ip::make_address("127.0.0.1"), 0}));
  runTest(io, [&]() -> asio::awaitable<void> {
    RelayConfig config;
    config.gateways = {credential(kGw1, kTok), credential("gw-\"2", "x")};
    config.mappings = {{1, "tcp", kGw1, "127.0.0.1:0"}};
    env.relay.apply(config);
    auto [ec, peer] = co_await env.dial(kGw1, kTok);
    CO_REQUIRE(!ec);
    CO_REQUIRE(co_await eventually([&] { return env.relay.online(kGw1); }));
    auto [bad, none] = co_await env.dial(kGw1, kNope);
    EXPECT_EQ(bad, ErrUnauthorized);

    auto get = [&](const char* request) -> asio::awaitable<std::string> {
      tcp::socket s = co_await connectTo({asio::ip::make_address("127.0.0.1"), admin.port()});
      co_await asio::async_write(s, asio::buffer(std::string_view(request)), kUse);
      auto [end, got] = co_await drain(s);
      co_return got;
    };
    const std::string ok = co_await get("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("text/plain; version=0.0.4"), std::string::npos);
    for (const char* line : std::vector<const char*>{
             "tarnwick_relay_tunnels_online{gateway=\"gw-1\"} 1\n",
             "tarnwick_relay_tunnels_online{gateway=\"gw-\\\"2\"} 0\n",
             "tarnwick_relay_auth_failures_total 1\n",
             "# TYPE tarnwick_relay_bytes_total counter\n",
             "tarnwick_relay_streams_opened_total{gateway=\"gw-1\",mapping=\"1\",protocol=\"tcp\"} "
             "0\n",
             "tarnwick_relay_bytes_total{gateway=\"gw-1\",mapping=\"1\",protocol=\"tcp\","
             "direction=\"to_gateway\"} 0\n",
             "tarnwick_relay_stream_refusals_total{gateway=\"gw-1\",mapping=\"1\",protocol=\"tcp\"}"
             " 0\n",
         })
      EXPECT_NE(ok.find(line), std::string::npos) << line;
    EXPECT_EQ(ok.find("nope"), std::string::npos);

    const std::string missing = co_await get("GET /other HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u) << missing;
    const std::string post = co_await get("POST /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(post.rfind("HTTP/1.1 405", 0), 0u) << post;
    const std::string garbage = co_await get("\x01\x02 not http\r\n\r\n");
    EXPECT_EQ(garbage.find("HTTP/1.1 200"), std::string::npos);

    co_await peer->Close();
    co_await admin.close();
    co_await env.relay.close();
  });
}

}  // namespace
}  // namespace tw::relay
