// The gateway against a real HTTPS control plane on loopback: the built binary for what users
// see, and the gateway routine in-process (with a shrunk polling interval) for relays coming
// online, the heartbeat's figures and the forced lapse.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "gateway/gateway.hpp"
#include "testing/control_server.hpp"
#include "gateway/tests/subprocess.hpp"
#include "gateway/wiring.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using tw::testing::ControlServer;
using tw::testing::ScriptedResponse;

const std::string kBinary = TW_GATEWAY_BINARY;
// What a gateway without relays reports; the test compares it byte for byte.
const char* kProvisioning =
    R"({"active_streams":0,"bytes_in":0,"bytes_out":0,"status":"provisioning",)"
    R"("tunnel_node_ids":[],"tunnel_online":false})";

// Reads a whole file as text. A file that cannot be opened gives an empty string, which then fails
// the caller's search.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GatewayProcess, FetchesAtOnceAndPostsTheExactHeartbeat) {
  tw::testing::Pki pki;
  tw::testing::TempDir dir;
  ControlServer server({.pki = &pki});
  // The control URL below ends in "/prefix//", yet requests must arrive under "/prefix/v1", so the
  // trailing slashes have to be dropped before the path is appended.
  server.on("/prefix/v1/gateway/config",
            {.status = 200, .body = R"({"gateway_id":"gw","lease_seconds":30})"});
  server.on("/prefix/v1/gateway/heartbeat", {.status = 204});
  auto ca = dir.write("ca.pem", pki.ca_pem());
  std::map<std::string, std::string> env{{"TW_CONTROL_URL", server.url() + "/prefix//"},
                                         {"TW_GATEWAY_ID", "gw"},
                                         {"TW_GATEWAY_TOKEN", "tok"},
                                         {"TW_TUNNEL_CA_FILE", ca.string()}};
  testing::Process p(kBinary, {}, env);
  // Waits for the heartbeat because it is the second request of a cycle; once it is there, the
  // fetch has been recorded too.
  ASSERT_TRUE(server.wait_for_requests(1, 10s, "/prefix/v1/gateway/heartbeat"));
  // Leaves time for an unwanted early second cycle to show itself.
  std::this_thread::sleep_for(2s);
  // One cycle so far: the next one comes on the 10 s grid.
  EXPECT_EQ(server.requests("/prefix/v1/gateway/config").size(), 1u);
  // 15 s covers the rest of the 10 s interval with some slack.
  ASSERT_TRUE(server.wait_for_requests(2, 15s, "/prefix/v1/gateway/heartbeat"));
  p.signal(SIGTERM);
  auto r = p.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stderr_text, "");  // a successful cycle logs nothing

  auto requests = server.requests();
  // Two cycles of one GET and one POST each; the check also guards the indexing below.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/prefix/v1/gateway/config");
  EXPECT_EQ(requests[1].method, "POST");
  for (const auto& req : requests) {
    EXPECT_EQ(req.header("Authorization"), "Bearer gw:tok");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    if (req.method == "POST") {
      EXPECT_EQ(req.body, kProvisioning);
    }
  }
  // Kept alive across cycles.
  EXPECT_EQ(server.connections(), 1u);
}

// Runs the gateway routine in-process against `server`, with the relay dial wired in.
class InProcessGateway {
 public:
  // Settings and environment are filled in before runGateway is called. The variables belong to
  // the whole process and stay set after this object is gone.
  InProcessGateway(asio::io_context& io, const std::string& control, const std::string& ca_file)
      : ctx_(io.get_executor()), done_(io.get_executor()) {
    ::setenv("TW_CONTROL_URL", control.c_str(), 1);
    ::setenv("TW_GATEWAY_ID", "gw", 1);
    ::setenv("TW_GATEWAY_TOKEN", "tok", 1);
    ::setenv("TW_TUNNEL_CA_FILE", ca_file.c_str(), 1);
    // Short intervals let several cycles pass in well under a second.
    settings_.poll_interval = 100ms;
    settings_.lease_check_interval = 20ms;
    settings_.dial = tunnelDialer();
    // The handler raises the signal whether the routine returned or threw, so stop() cannot wait
    // in vain. It captures this, so the object must outlive the routine.
    asio::co_spawn(io, runGateway(ctx_, settings_), [this](std::exception_ptr) { done_.raise(); });
  }
  // Cancels the routine and then waits for its end; await it before the object is destroyed.
  asio::awaitable<void> stop() {
    ctx_.cancel();
    co_await done_.wait();
  }

 private:
  CancelScope ctx_;
  DoneSignal done_;
  GatewaySettings settings_;
};

// Waits (bounded) for a heartbeat whose body matches `pattern`.
asio::awaitable<bool> heartbeatMatching(ControlServer& server, const std::string& pattern) {
  std::regex re(pattern);
  asio::steady_timer t(co_await asio::this_coro::executor);
  // 200 rounds of 25 ms bound the wait to about 5 s. The timer suspends the coroutine instead of
  // blocking the thread, as the gateway has to make progress on the same io_context.
  for (int i = 0; i < 200; ++i) {
    // Every round goes through all heartbeats recorded so far, so one that came and was superseded
    // between two rounds is still found. A pattern must therefore not fit an earlier state.
    for (const auto& r : server.requests("/v1/gateway/heartbeat"))
      if (std::regex_match(r.body, re)) co_return true;
    t.expires_after(25ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

TEST(GatewayRoutine, RelayComesOnlineAndAnUnauthorizedAnswerTearsItDown) {
  asio::io_context io;
  tunnel::testing::RelayFixture relay(io.get_executor());
  tunnel::testing::TcpTarget echo(io.get_executor());
  tw::testing::TempDir dir;
  // The control server uses the relay's certificates, so the one CA file written below covers both
  // connections.
  ControlServer server({.pki = &relay.pki});
  // Mapping 7 appears in the route and in the relay's list, and the relay later opens its stream
  // with that same number.
  const std::string snapshot = R"({"gateway_id":"gw","lease_seconds":30,"routes":[)"
                               R"({"mapping_id":7,"protocol":"tcp","target_addr":")" +
                               echo.address() + R"("}],"relays":[{"node_id":"r1","address":")" +
                               relay.relay.address() +
                               R"(","server_name":"relay.test","mapping_ids":[7]}]})";
  server.on("/v1/gateway/config", {.status = 200, .body = snapshot});
  server.on("/v1/gateway/heartbeat", {.status = 200});
  auto ca = dir.write("ca.pem", relay.pki.ca_pem());
  auto log_path = dir.path() / "gw.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Redirected before the gateway starts, so that its first messages land in the file as well.
  log::redirect(log_fd);

  bool finished = false;
  InProcessGateway gw(io, server.url(), ca.string());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The relay sees the gateway, opens a stream and echoes five bytes through it.
        auto stream = co_await asio::co_spawn(
            relay.relay.executor(),
            [&]() -> asio::awaitable<std::shared_ptr<mux::Stream>> {
              // Runs on the relay's own executor and hands its result back to the test's
              // coroutine; a null stream stands for any failed step.
              auto t = co_await relay.relay.next_tunnel();
              if (!t) co_return nullptr;
              auto s = co_await t->connect(7, "tcp");
              if (s.ec) co_return nullptr;
              co_await s.stream->write_some(asio::buffer("hello", 5));
              char buf[8];
              std::size_t got = 0;
              // A read may return fewer than five bytes, so the loop appends to the buffer until
              // all of them are back.
              while (got < 5) {
                auto r = co_await s.stream->read_some(asio::buffer(buf + got, sizeof buf - got));
                if (r.ec) co_return nullptr;
                got += r.n;
              }
              // Returned so that the test still holds the stream while it waits for a heartbeat
              // with one active stream.
              co_return s.stream;
            },
            asio::use_awaitable);
        EXPECT_TRUE(stream);

        // Five bytes went each way, so both counters must read 5.
        const std::string online =
            R"(\{"active_streams":1,"bytes_in":5,"bytes_out":5,"status":"online",)"
            R"("tunnel_node_ids":\["r1"\],"tunnel_online":true\})";
        EXPECT_TRUE(co_await heartbeatMatching(server, online));

        // 401 to the fetch: every relay stops within the cycle and the heartbeat says so, with
        // the relay's totals retired.
        server.on("/v1/gateway/config", {.status = 401});
        // The byte counts of 5 set this apart from the heartbeats sent before the relay came
        // online, which were also "provisioning" but had no traffic to report.
        const std::string lapsed =
            R"(\{"active_streams":0,"bytes_in":5,"bytes_out":5,"status":"provisioning",)"
            R"("tunnel_node_ids":\[\],"tunnel_online":false\})";
        EXPECT_TRUE(co_await heartbeatMatching(server, lapsed));
        // The gateway goes first, while its relay and target still exist. The flag is set last, so
        // it stays false if any step before it throws.
        co_await gw.stop();
        co_await relay.relay.close();
        echo.close();
        finished = true;
      },
      [&](std::exception_ptr e) {
        // Without this an exception would leave run_for waiting for its full 60 s.
        if (e) io.stop();
      });
  io.run_for(60s);
  EXPECT_TRUE(finished);
  // Logging goes back to stderr before the file is closed, so that no message is written to a
  // closed descriptor.
  log::redirect(STDERR_FILENO);
  ::close(log_fd);
  std::string log = slurp(log_path);
  // A search and not a full match, since the file may hold other lines too.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(
               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d gateway control synchronization unavailable\n)")))
      << log;
}

}  // namespace
}  // namespace tw::gateway
