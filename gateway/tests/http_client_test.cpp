#include "gateway/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/errors.hpp"
#include "gateway/control.hpp"
#include "testing/control_server.hpp"
#include "gateway/tests/test_util.hpp"

namespace tw::gateway {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::ControlServer;
using testing::Pki;
using testing::ScriptedResponse;
using namespace std::chrono_literals;
using test::run;

struct Outcome {
  error_code ec;
  HttpResponse res;
};

Outcome get(asio::io_context& io, HttpClient& client, const std::string& url,
            CancelScope* scope = nullptr) {
  CancelScope own(io.get_executor());
  CancelScope& s = scope != nullptr ? *scope : own;
  return run(io, [&]() -> asio::awaitable<Outcome> {
    Outcome o;
    HttpRequest req{.method = "GET", .url = url};
    o.ec = co_await client.request(s, req, o.res);
    co_return o;
  }());
}

// The host names in these URLs resolve to 127.0.0.1 through the test hook; nothing else
// is ever dialled.
HttpSettings resolving_to_loopback(std::chrono::milliseconds limit = 10s) {
  auto s = test::settings(limit);
  s.resolve_override = [](std::string_view, std::string_view port) {
    return std::vector<asio::ip::tcp::endpoint>{
        {asio::ip::make_address("127.0.0.1"),
         static_cast<unsigned short>(std::stoi(std::string(port)))}};
  };
  return s;
}

TEST(HttpClient, VerifiesTheServerAgainstTheUrlHost) {
  Pki pki, stranger;
  asio::io_context io;
  using testing::Validity;
  struct Case {
    const Pki* issuer;
    std::vector<std::string> names;
    Validity validity;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {&pki, {"control.test"}, Validity::valid, "control.test", true},
      {&pki, {"CONTROL.test"}, Validity::valid, "control.TEST", true},
      {&pki, {"127.0.0.1"}, Validity::valid, "127.0.0.1", true},
      {&pki, {"other.test"}, Validity::valid, "control.test", false},
      {&pki, {"control.test"}, Validity::valid, "127.0.0.1", false},
      {&pki, {"127.0.0.1"}, Validity::valid, "control.test", false},
      {&pki, {"control.test"}, Validity::expired, "control.test", false},
      {&stranger, {"control.test"}, Validity::valid, "control.test", false},
  };
  for (const auto& c : cases) {
    // The certificate comes from the case's issuer; the client trusts only `pki`.
    ControlServer server({.pki = c.issuer, .names = c.names, .validity = c.validity});
    server.on("/x", ScriptedResponse{.body = "ok"});
    HttpClient client(io.get_executor(), test::trusting(pki), resolving_to_loopback());
    auto o = get(io, client, "https://" + c.host + ":" + std::to_string(server.port()) + "/x");
    EXPECT_EQ(!o.ec, c.ok) << c.host << " " << o.ec.message();
    if (c.ok) {
      EXPECT_EQ(o.res.body, "ok");
    }
  }
}

TEST(HttpClient, SendsTheServerNameForHostNamesOnly) {
  Pki pki;
  asio::io_context io;
  ControlServer server({.pki = &pki, .names = {"control.test", "127.0.0.1"}});
  server.on("/x", ScriptedResponse{.body = "ok"});
  HttpClient client(io.get_executor(), test::trusting(pki), resolving_to_loopback());
  const std::string port = std::to_string(server.port());
  EXPECT_FALSE(get(io, client, "https://control.test:" + port + "/x").ec);
  EXPECT_FALSE(get(io, client, "https://127.0.0.1:" + port + "/x").ec);
  auto seen = server.requests("/x");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].server_name, "control.test");
  EXPECT_EQ(seen[0].header("Host"), "control.test:" + port);
  EXPECT_EQ(seen[1].server_name, "");
  EXPECT_EQ(seen[1].header("Host"), "127.0.0.1:" + port);
}

TEST(HttpClient, RequestCarriesOnlyItsOwnHeaders) {
  Pki pki;
  asio::io_context io;
  ControlServer server({.pki = &pki});
  server.on("/x", ScriptedResponse{.status = 200});
  HttpClient client(io.get_executor(), test::trusting(pki), test::settings());
  CancelScope scope(io.get_executor());
  run(io, [&]() -> asio::awaitable<int> {
    HttpResponse res;
    HttpRequest get{.method = "GET", .url = server.url() + "/x?a=1", .headers = {{"X-One", "1"}}};
    EXPECT_FALSE(co_await client.request(scope, get, res));
    HttpRequest post{.method = "POST", .url = server.url() + "/x", .body = std::string("hello")};
    EXPECT_FALSE(co_await client.request(scope, post, res));
    co_return 0;
  }());
  auto seen = server.requests("/x");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/x?a=1");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(seen[0].header("X-One"), "1");
  EXPECT_EQ(seen[0].headers.size(), 3u);  // Host, User-Agent, X-One
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "hello");
  EXPECT_EQ(seen[1].header("Content-Length"), "5");
  EXPECT_EQ(seen[1].count("Transfer-Encoding"), 0u);
  EXPECT_EQ(seen[1].count("Accept-Encoding"), 0u);
  EXPECT_EQ(seen[1].count("Cookie"), 0u);
}

TEST(HttpClient, ReadsChunkedAndLengthBodiesUpToTheLimit) {
  Pki pki;
  asio::io_context io;
  ControlServer server({.pki = &pki});
  const std::string body(100000, 'b');
  server.on("/length", ScriptedResponse{.body = body});
  server.on("/chunked", ScriptedResponse{.body = body, .chunk_size = 777});
  HttpClient client(io.get_executor(), test::trusting(pki), test::settings());
  CancelScope scope(io.get_executor());
  for (std::string path : {"/length", "/chunked"}) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{50000},
                              std::size_t{99999}, std::size_t{100000}, std::size_t{1} << 20}) {
      auto o = run(io, [&]() -> asio::awaitable<Outcome> {
        Outcome o;
        HttpRequest req{.method = "GET", .url = server.url() + path, .body_limit = [&](unsigned) {
                          return limit;
                        }};
        o.ec = co_await client.request(scope, req, o.res);
        co_return o;
      }());
      ASSERT_FALSE(o.ec) << path << " " << limit;
      EXPECT_EQ(o.res.body, body.substr(0, limit)) << path << " " << limit;
      EXPECT_EQ(o.res.body_complete, limit >= body.size()) << path << " " << limit;
      // A connection is kept only when its response was read to the end, which a cut
      // body (beyond what a byte of look-ahead shows) never is.
      if (limit >= body.size()) {
        EXPECT_EQ(client.idle_connections(), 1u) << path << " " << limit;
      } else if (limit + 1 < body.size()) {
        EXPECT_EQ(client.idle_connections(), 0u) << path << " " << limit;
      }
      client.close_idle_connections();
    }
  }
}

TEST(HttpClient, KeepsOneIdleConnectionAndClosesItOnDemand) {
  Pki pki;
  asio::io_context io;
  ControlServer server({.pki = &pki});
  server.on("/x", ScriptedResponse{.body = "ok"});
  HttpClient client(io.get_executor(), test::trusting(pki), test::settings());
  const std::string url = server.url() + "/x";
  EXPECT_FALSE(get(io, client, url).ec);
  EXPECT_FALSE(get(io, client, url).ec);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  client.close_idle_connections();
  EXPECT_EQ(client.idle_connections(), 0u);
  EXPECT_FALSE(get(io, client, url).ec);
  EXPECT_EQ(server.connections(), 2u);

  // A response that asks for the connection to be closed is not kept.
  server.on("/close", ScriptedResponse{.body = "bye", .close = true});
  EXPECT_FALSE(get(io, client, server.url() + "/close").ec);
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST(HttpClient, RetriesOnceWhenTheServerClosedTheIdleConnection) {
  Pki pki;
  asio::io_context io;
  ControlServer server({.pki = &pki});
  server.on("/x", ScriptedResponse{.body = "ok"});
  HttpClient client(io.get_executor(), test::trusting(pki), test::settings());
  const std::string url = server.url() + "/x";
  EXPECT_FALSE(get(io, client, url).ec);
  server.drop_connections();
  std::this_thread::sleep_for(50ms);  // let the close reach the client's socket
  CancelScope scope(io.get_executor());
  auto o = run(io, [&]() -> asio::awaitable<Outcome> {
    Outcome o;
    HttpRequest req{.method = "POST", .url = url, .body = std::string("{}")};
    o.ec = co_await client.request(scope, req, o.res);
    co_return o;
  }());
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.res.body, "ok");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, RedirectsAreHandedBack) {
  Pki pki;
  asio::io_context io;
  ControlServer elsewhere({.pki = &pki});
  ControlServer server({.pki = &pki});
  server.on("/x",
            ScriptedResponse{.status = 302, .headers = {{"Location", elsewhere.url() + "/y"}}});
  HttpClient client(io.get_executor(), test::trusting(pki), test::settings());
  auto o = get(io, client, server.url() + "/x");
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(o.res.status, 302u);
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST(HttpClient, PlainHttp) {
  asio::io_context io;
  ControlServer server({});
  server.on("/x", ScriptedResponse{.body = "plain"});
  HttpClient client(io.get_executor(), make_client_context({}), test::settings());
  auto o = get(io, client, server.url() + "/x");
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(o.res.body, "plain");
}

TEST(HttpClient, TimeLimitCoversTheWholeExchange) {
  Pki pki;
  asio::io_context io;
  ControlServer server({.pki = &pki});
  server.on("/slow-head", ScriptedResponse{.body = "late", .delay = 30s});
  server.on("/stall", ScriptedResponse{.body = std::string(1000, 'x'), .stall_after = 10});
  HttpClient client(io.get_executor(), test::trusting(pki), test::settings(300ms));

  auto start = std::chrono::steady_clock::now();
  auto o = get(io, client, server.url() + "/slow-head");
  EXPECT_EQ(o.ec, make_error_code(errc::timed_out));
  EXPECT_LT(test::since(start), 10s);

  start = std::chrono::steady_clock::now();
  o = get(io, client, server.url() + "/stall");
  EXPECT_FALSE(o.ec);  // the head arrived
  EXPECT_EQ(o.res.status, 200u);
  EXPECT_EQ(o.res.body_error, make_error_code(errc::timed_out));
  EXPECT_FALSE(o.res.body_complete);
  EXPECT_EQ(o.res.body, std::string(10, 'x'));
  EXPECT_LT(test::since(start), 10s);
  EXPECT_EQ(client.idle_connections(), 0u);

  // A listener that never completes the TLS handshake is bounded the same way.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  start = std::chrono::steady_clock::now();
  o = get(io, client, "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  EXPECT_EQ(o.ec, make_error_code(errc::timed_out));
  EXPECT_LT(test::since(start), 10s);
}

TEST(HttpClient, CancellationAbortsAtOnceAndStopsUnsentRequests) {
  Pki pki;
  asio::io_context io;
  ControlServer server({.pki = &pki});
  server.on("/slow", ScriptedResponse{.body = "late", .delay = 30s});
  server.on("/stall", ScriptedResponse{.body = std::string(1000, 'x'), .stall_after = 10});
  HttpClient client(io.get_executor(), test::trusting(pki), test::settings());

  for (std::string path : {"/slow", "/stall"}) {
    CancelScope scope(io.get_executor());
    test::cancelAfter(io, scope, 200ms);
    auto start = std::chrono::steady_clock::now();
    auto o = get(io, client, server.url() + path, &scope);
    EXPECT_LT(test::since(start), 5s) << path;
    if (path == "/slow")
      EXPECT_EQ(o.ec, asio::error::operation_aborted);
    else
      EXPECT_EQ(o.res.body_error, asio::error::operation_aborted);
  }

  std::size_t before = server.connections();
  CancelScope cancelled(io.get_executor());
  cancelled.cancel();
  auto o = get(io, client, server.url() + "/slow", &cancelled);
  EXPECT_EQ(o.ec, asio::error::operation_aborted);
  EXPECT_EQ(server.connections(), before);
}

TEST(HttpClient, FailsWithoutAServer) {
  asio::io_context io;
  HttpClient client(io.get_executor(), make_client_context({}), test::settings());
  auto port = std::to_string(test::closed_port());
  EXPECT_TRUE(get(io, client, "https://127.0.0.1:" + port + "/").ec);
  EXPECT_TRUE(get(io, client, "http://127.0.0.1:" + port + "/").ec);
  EXPECT_TRUE(get(io, client, "ftp://127.0.0.1:" + port + "/").ec);
  EXPECT_TRUE(get(io, client, "https://127.0.0.1:99999/").ec);
}

TEST(HttpSettings, ProductionValues) {
  EXPECT_EQ(HttpSettings{}.exchange_limit, std::chrono::seconds(10));
  EXPECT_EQ(kSnapshotLimit, 1048576u);
}

// The gateway runs its executor on several threads: exchanges on one client from different
// threads, and a cancellation from yet another, must not trip over each other.
TEST(HttpClient, SharedAcrossThreads) {
  Pki pki;
  ControlServer server({.pki = &pki});
  server.on("/fast", ScriptedResponse{.body = "ok"});
  server.on("/slow", ScriptedResponse{.body = "late", .delay = 30s});
  asio::thread_pool pool(2);
  HttpClient client(pool.get_executor(), test::trusting(pki), test::settings());
  CancelScope scope(pool.get_executor());
  CancelScope slow_scope(pool.get_executor());

  std::atomic<int> ok{0};
  std::promise<error_code> slow_done;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int k = 0; k < 3; ++k) {
            HttpResponse res;
            HttpRequest req{.method = "GET", .url = server.url() + "/fast"};
            if (!co_await client.request(scope, req, res) && res.body == "ok") ++ok;
          }
        },
        asio::detached);
  }
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        HttpResponse res;
        HttpRequest req{.method = "GET", .url = server.url() + "/slow"};
        slow_done.set_value(co_await client.request(slow_scope, req, res));
      },
      asio::detached);

  ASSERT_TRUE(server.wait_for_requests(1, 5s, "/slow"));
  slow_scope.cancel();
  auto slow = slow_done.get_future();
  ASSERT_EQ(slow.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(slow.get(), asio::error::operation_aborted);
  pool.join();
  EXPECT_EQ(ok.load(), 18);
  client.close_idle_connections();
}

}  // namespace
}  // namespace tw::gateway
