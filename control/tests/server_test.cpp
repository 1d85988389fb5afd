#include "control/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/json.hpp>

#include <sstream>
#include <thread>

#include "base/errors.hpp"
#include "control/cli.hpp"
#include "gateway/agent.hpp"
#include "gateway/control.hpp"
#include "gateway/http_client.hpp"
#include "testing/pki.hpp"

namespace tw::control {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string deployment_text(std::string target = "127.0.0.1:8080", int lease = 30) {
  return R"({"lease_seconds": )" + std::to_string(lease) + R"(,
    "relays": [{"node_id": "relay-1", "address": "127.0.0.1:7443", "server_name": "localhost"}],
    "gateways": [{"id": "gw-1", "token_sha256": ")" +
         tokenHash("token-1") + R"(", "relays": ["relay-1"],
      "routes": [{"mapping_id": 1, "protocol": "tcp", "target_addr": ")" +
         target + R"(", "listen": {"relay-1": "127.0.0.1:18080"}}]}]})";
}

struct Reply {
  unsigned status = 0;
  std::string body;
  bool closed = false;  // the server closed the connection after the answer
};

// A TLS connection to the server with a receive time-out, so a broken server fails the test
// instead of hanging it.
class Client {
 public:
  // `source` is the loopback address the connection comes from: each is a source of its own
  // to the server's admission.
  Client(std::uint16_t port, const testing::Pki& pki, const char* source = "127.0.0.1")
      : tls_(testing::client_context(pki.ca_pem())), stream_(io_, *tls_) {
    auto& socket = stream_.next_layer();
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream_.handshake(asio::ssl::stream_base::client);
  }

  Reply send(const std::string& raw) {
    asio::write(stream_, asio::buffer(raw));
    Reply r;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    boost::beast::http::read(stream_, buffer_, parser, ec);
    if (ec) {
      r.closed = true;
      return r;
    }
    r.status = parser.get().result_int();
    r.body = parser.get().body();
    r.closed = !parser.get().keep_alive();
    return r;
  }

  // Whether the server hangs up on us (rather than waiting for more).
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    stream_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
};

std::string get(std::string target, std::string auth = "") {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  return r + "\r\n";
}

std::string post(std::string target, std::string body, std::string auth = "") {
  std::string r = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(bool fault_switch = false, ServerSettings settings = ServerSettings()) {
    leaf_ = pki_.issue({"127.0.0.1", "localhost"});
    cert_ = dir_.write("cert.pem", leaf_.cert_pem);
    key_ = dir_.write("key.pem", leaf_.key_pem);
    file_ = dir_.write("deployment.json", deployment_text());
    std::string error;
    ServerOptions o;
    o.deployment_path = file_;
    o.deployment = std::make_shared<const Deployment>(*loadDeployment(file_.string(), error));
    o.tls = makeServerContext(cert_.string(), key_.string(), error);
    ASSERT_TRUE(o.tls) << error;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.fault_switch = fault_switch;
    settings.reload_poll = 20ms;
    o.settings = settings;
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_FALSE(server_->listen());
    port_ = server_->local_endpoint().port();
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  Reply once(const std::string& raw) { return Client(port_, pki_).send(raw); }

  // Polls the snapshot until `pred` holds for it; generous bound for a busy machine.
  bool snapshot_becomes(const std::function<bool(const bj::value&)>& pred) {
    for (int i = 0; i < 600; ++i) {
      Reply r = once(get("/v1/gateway/config", "Bearer gw-1:token-1"));
      if (r.status == 200 && pred(bj::parse(r.body))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::Pki pki_;
  testing::Issued leaf_;
  testing::TempDir dir_;
  std::filesystem::path cert_, key_, file_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, ServesSnapshotsAndRecordsHeartbeatsOverOneConnection) {
  start();
  Client c(port_, pki_);
  Reply r = c.send(get("/v1/gateway/config", "Bearer gw-1:token-1"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(bj::parse(r.body).at("routes").at(0).at("target_addr"), "127.0.0.1:8080");
  r = c.send(post("/v1/gateway/heartbeat",
                  R"({"active_streams":1,"bytes_in":5,"bytes_out":6,"status":"online",)"
                  R"("tunnel_node_ids":["relay-1"],"tunnel_online":true})",
                  "Bearer gw-1:token-1"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{}");
  r = c.send(get("/v1/status"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(bj::parse(r.body).at("gateways").at(0).at("bytes_out"), 6);
  EXPECT_EQ(r.body.find("token"), std::string::npos);
  r = c.send(get("/"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("<td>gw-1</td>"), std::string::npos);
  // Once authenticated, a refused request does not cost the gateway its connection.
  r = c.send(get("/v1/gateway/config", "Bearer gw-1:wrong"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(c.send(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 200u);
}

TEST_F(ServerTest, ReloadsTheFileAndKeepsTheLastGoodOne) {
  start();
  auto target_is = [](std::string want) {
    return [want](const bj::value& v) {
      return v.at("routes").at(0).at("target_addr").as_string() == want;
    };
  };
  ASSERT_TRUE(snapshot_becomes(target_is("127.0.0.1:8080")));
  dir_.write("deployment.json", deployment_text("127.0.0.1:9090"));
  EXPECT_TRUE(snapshot_becomes(target_is("127.0.0.1:9090")));

  // A broken edit leaves the last good deployment in place; the next good one is taken.
  dir_.write("deployment.json", deployment_text("8.8.8.8:53"));
  dir_.write("deployment.json", deployment_text("8.8.8.8:53") + "x");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(snapshot_becomes(target_is("127.0.0.1:9090")));
  dir_.write("deployment.json", deployment_text("127.0.0.1:9191", 60));
  EXPECT_TRUE(snapshot_becomes([](const bj::value& v) { return v.at("lease_seconds") == 60; }));
}

TEST_F(ServerTest, FaultSwitchOverTheWire) {
  start(true);
  EXPECT_EQ(once(post("/v1/fault", R"({"status":500})")).status, 200u);
  EXPECT_EQ(once(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 500u);
  EXPECT_EQ(once(post("/v1/fault", R"({"stall_ms":300})")).status, 200u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(once(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(once(post("/v1/fault", "{}")).status, 200u);
  EXPECT_EQ(once(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 200u);
}

TEST_F(ServerTest, FaultSwitchIsAbsentUnlessEnabled) {
  start(false);
  EXPECT_EQ(once(post("/v1/fault", R"({"status":500})")).status, 404u);
  EXPECT_EQ(once(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 200u);
}

TEST_F(ServerTest, RefusesMalformedAndOversizedRequestsAndCloses) {
  start();
  struct Case {
    const char* name;
    std::string raw;
    unsigned want;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"body too large",
       "POST /v1/gateway/heartbeat HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" +
           std::string(70000, '{'),
       413},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client(port_, pki_);
    Reply r = client.send(c.raw);
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
  }
  // The server still serves after all that.
  EXPECT_EQ(once(get("/v1/status")).status, 200u);
}

TEST_F(ServerTest, ClosesRequestsThatStallHalfway) {
  ServerSettings s;
  s.http.stranger.request = 500ms;
  start(false, s);
  Client slow(port_, pki_);
  EXPECT_TRUE(slow.send("GET / HTTP/1.1\r\n").closed);
  EXPECT_EQ(once(get("/v1/status")).status, 200u);
}

TEST_F(ServerTest, BoundsConnections) {
  ServerSettings s;
  s.http.admission = {.total = 2, .per_source = 2, .reserved = 0};
  s.http.stranger.wait = 60s;  // the two clients hold their slots until they leave
  start(false, s);
  auto a = std::make_unique<Client>(port_, pki_);
  Client b(port_, pki_);
  EXPECT_EQ(a->send(get("/v1/status")).status, 200u);
  EXPECT_EQ(b.send(get("/v1/status")).status, 200u);
  // Both slots are taken: a third connection is closed before any TLS session.
  EXPECT_THROW(Client c(port_, pki_), boost::system::system_error);
  // A slot comes back once a client leaves.
  a.reset();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    try {
      served = once(get("/v1/status")).status == 200;
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(served);
}

// Every part of a request is bounded, also those that the HTTP parser leaves to the buffer
// they wait in: a chunk-size line, a chunk extension or trailers that have not ended after
// more than the limits allow are refused at once, rather than read on (into memory) until
// the client stops or the time runs out.
TEST_F(ServerTest, RefusesRequestsThatDoNotEndWithinTheLimits) {
  start();
  const std::string chunked =
      "POST /v1/gateway/heartbeat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // More than the buffer and the framing allowance, and few enough for the kernel to take
  // without the server reading it.
  auto repeat = [](std::string_view piece) {
    std::string out;
    while (out.size() < 100 * 1024) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string raw;
    unsigned want;
  };
  const Case cases[] = {
      {"chunk-size line", chunked + "1" + repeat("0"), 413},
      {"chunk extension", chunked + "1;" + repeat("a"), 413},
      {"trailers", chunked + "1\r\na\r\n0\r\n" + repeat("X-Trailer: y\r\n"), 413},
      {"one-byte chunks", chunked + repeat("1\r\na\r\n"), 413},
      {"header", "GET / HTTP/1.1\r\nX-Long: " + repeat("a"), 431},
  };
  for (const auto& c : cases) {
    Reply r = once(c.raw);
    EXPECT_EQ(r.status, c.want) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
  }
  EXPECT_EQ(once(get("/v1/status")).status, 200u);
}

// A connection that has not authenticated has a short time for each step and is closed after
// a refused request; a gateway's keeps the long idle time once it has authenticated.
TEST_F(ServerTest, StrangersGetShortLimitsAndGatewaysKeepTheirConnections) {
  ServerSettings s;
  s.http.stranger.wait = 300ms;
  start(false, s);
  Client idle(port_, pki_);
  EXPECT_TRUE(idle.closed_by_server());

  for (const auto& [name, raw] :
       {std::pair{"bad credential", get("/v1/gateway/config", "Bearer gw-1:wrong")},
        std::pair{"no such path", get("/nowhere")}}) {
    Client c(port_, pki_);
    Reply r = c.send(raw);
    EXPECT_GE(r.status, 400u) << name;
    EXPECT_TRUE(r.closed) << name;
    EXPECT_TRUE(c.closed_by_server()) << name;
  }
  // A request that was answered leaves the connection open, for a while.
  Client viewer(port_, pki_);
  EXPECT_FALSE(viewer.send(get("/v1/status")).closed);
  EXPECT_TRUE(viewer.closed_by_server());

  Client gateway(port_, pki_);
  ASSERT_EQ(gateway.send(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 200u);
  std::this_thread::sleep_for(3 * s.http.stranger.wait);
  Reply r = gateway.send(get("/v1/gateway/config", "Bearer gw-1:token-1"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.closed);
}

// One address holding its share of the slots keeps nobody else out, and a gateway that
// authenticated before still finds room when strangers hold all the rest.
TEST_F(ServerTest, SharesSlotsPerSourceAndKeepsRoomForKnownGateways) {
  ServerSettings s;
  s.http.admission = {.total = 7, .per_source = 2, .reserved = 2};
  s.http.stranger.wait = 60s;     // the strangers below hold their slots throughout
  s.http.evict_unproven = false;  // to show the reserve alone
  start(false, s);
  Client gateway(port_, pki_, "127.0.0.3");
  ASSERT_EQ(gateway.send(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 200u);

  std::vector<std::unique_ptr<Client>> strangers;
  strangers.push_back(std::make_unique<Client>(port_, pki_, "127.0.0.4"));
  strangers.push_back(std::make_unique<Client>(port_, pki_, "127.0.0.4"));
  EXPECT_THROW(Client(port_, pki_, "127.0.0.4"), boost::system::system_error);
  strangers.push_back(std::make_unique<Client>(port_, pki_, "127.0.0.5"));
  strangers.push_back(std::make_unique<Client>(port_, pki_, "127.0.0.5"));
  // Five of seven slots are taken, two of them kept for sources that authenticated before.
  EXPECT_THROW(Client(port_, pki_, "127.0.0.6"), boost::system::system_error);
  Client again(port_, pki_, "127.0.0.3");
  EXPECT_EQ(again.send(get("/v1/gateway/config", "Bearer gw-1:token-1")).status, 200u);

  // Once the strangers leave, the refusals show in the status document.
  strangers.clear();
  Reply status;
  bool counted = false;
  for (int i = 0; i < 200 && !counted; ++i) {
    try {
      status = once(get("/v1/status"));
      counted = status.status == 200 &&
                bj::parse(status.body).at("connections").at("refused").as_int64() >= 2;
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(counted) << status.body;
}

// The gateway's own control client fetches a snapshot and posts a heartbeat, and the
// gateway's agent accepts the snapshot.
TEST_F(ServerTest, TheGatewayClientAndAgentAcceptWhatWeServe) {
  start();
  asio::io_context io;
  gateway::HttpSettings hs;
  hs.proxy_env = gateway::ProxyEnv{};
  gateway::HttpClient client(io.get_executor(), make_client_context(pki_.client_settings()), hs);
  gateway::Agent agent(io.get_executor(), "gw-1", "token-1", pki_.client_settings());
  CancelScope scope(io.get_executor());
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  boost::system::error_code fetch, apply, beat, denied;
  gateway::Snapshot snap;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        fetch = co_await gateway::controlJSON(scope, client, "GET", base + "/v1/gateway/config",
                                              "gw-1:token-1", nullptr, &snap);
        if (!fetch) apply = co_await agent.Apply(snap);
        gateway::Heartbeat hb = agent.Runtime();
        beat = co_await gateway::controlJSON(scope, client, "POST", base + "/v1/gateway/heartbeat",
                                             "gw-1:token-1", &hb, nullptr);
        gateway::Snapshot other;
        denied = co_await gateway::controlJSON(scope, client, "GET", base + "/v1/gateway/config",
                                               "gw-1:token-2", nullptr, &other);
        co_await agent.Close();
        client.close_idle_connections();
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_FALSE(fetch) << fetch.message();
  EXPECT_FALSE(apply) << apply.message();
  EXPECT_EQ(snap.LeaseSeconds, 30);
  ASSERT_EQ(snap.Relays.size(), 1u);
  EXPECT_EQ(snap.Relays[0].MappingIDs, std::vector<std::int64_t>{1});
  EXPECT_FALSE(beat) << beat.message();
  EXPECT_EQ(denied, ErrUnauthorized);
  Reply r = once(get("/v1/status"));
  EXPECT_EQ(bj::parse(r.body).at("gateways").at(0).at("status"), "provisioning");
}

// ---- the program's start-up ----

struct Outcome {
  int code;
  std::string out, err;
};

Outcome run(std::vector<std::string> args, std::string input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = runControl(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(Program, HelpFlagsAndStartupFailures) {
  testing::TempDir dir;
  testing::Pki pki;
  auto leaf = pki.issue({"127.0.0.1"});
  const std::string cert = dir.write("c.pem", leaf.cert_pem).string();
  const std::string key = dir.write("k.pem", leaf.key_pem).string();
  const std::string other_key = dir.write("o.pem", pki.issue({"x"}).key_pem).string();
  const std::string good = dir.write("d.json", deployment_text()).string();
  const std::string bad = dir.write("bad.json", R"({"lease_seconds": 500})").string();

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"--bogus"}, 2, "tarnwick-control: unknown flag --bogus (see --help)\n"},
      {{"--deployment"}, 2, "tarnwick-control: flag --deployment needs a value (see --help)\n"},
      {{"--help=1"}, 2, "tarnwick-control: flag --help takes no value (see --help)\n"},
      {{"--cert", cert, "--key", key}, 2, "tarnwick-control: missing --deployment (see --help)\n"},
      {{"--deployment", good, "--key", key}, 2, "tarnwick-control: missing --cert (see --help)\n"},
      {{"--deployment=" + good, "--cert=" + cert, "--key=" + key, "--listen=localhost:1"},
       2,
       "tarnwick-control: --listen must be a literal IP and a port, such as 127.0.0.1:8443 (see "
       "--help)\n"},
      {{"--deployment", bad, "--cert", cert, "--key", key},
       1,
       "tarnwick-control: " + bad + ": $.lease_seconds: must be an integer 1..120\n"},
      {{"--deployment", good, "--cert", key, "--key", key},
       1,
       "tarnwick-control: cannot load certificate " + key + "\n"},
      {{"--deployment", good, "--cert", cert, "--key", other_key},
       1,
       "tarnwick-control: cannot load private key " + other_key +
           " (or it does not match the certificate)\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_NE(run({"--help"}).out.find("usage: tarnwick-control"), std::string::npos);
}

TEST(Program, HashToken) {
  Outcome r = run({"--hash-token"}, "abc\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
  EXPECT_EQ(run({"--hash-token"}, "abc\r\n").out, r.out);
  EXPECT_EQ(run({"--hash-token"}, "").code, 1);
}

}  // namespace
}  // namespace tw::control
