// The gateway routine in-process with fake relays: an exception from one of its tasks or from
// the control loop stops everything in order and then leaves the routine.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <stdexcept>

#include "gateway/gateway.hpp"
#include "testing/control_server.hpp"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using tw::testing::ControlServer;

// A relay link without a network: WaitDone stays suspended until Close raises the done signal, and
// Online reads that same signal. The closed flag lets the test check afterwards that the peer was
// shut down.
class FakePeer : public Peer {
 public:
  FakePeer(asio::any_io_executor ex, bool throw_on_report) : done_(ex), throw_(throw_on_report) {}
  error_code UpdateTargets(const Targets&) override { return {}; }
  bool Online() const override { return !done_.raised(); }
  std::int64_t ActiveStreams() const override {
    // Fails inside whoever asks for the stream count, so the exception starts in the caller's code
    // and not in a task of the peer.
    if (throw_) throw std::runtime_error("report broke");
    return 0;
  }
  std::int64_t BytesIn() const override { return 0; }
  std::int64_t BytesOut() const override { return 0; }
  asio::awaitable<void> WaitDone() override { co_await done_.wait(); }
  asio::awaitable<void> Close() override {
    closed = true;
    done_.raise();
    co_return;
  }
  bool closed = false;

 private:
  DoneSignal done_;
  bool throw_;
};

TEST(GatewayRoutine, AnExceptionStopsEverythingInOrderAndLeavesTheRoutine) {
  // Each row injects one fault, and want is the message that must come out of the routine
  // unchanged.
  struct Case {
    const char* name;
    const char* throwing_relay;  // its dial throws
    bool report_throws;          // the control loop's status report throws
    bool tunnel_task_throws;     // a task of r2's tunnel throws after the dial
    const char* want;
  };
  const Case cases[] = {
      {"a supervisor's dial", "r2", false, false, "dial broke"},
      {"the control loop", nullptr, true, false, "report broke"},
      {"a tunnel's task", nullptr, false, true, "tunnel task broke"},
  };
  tw::testing::Pki pki;
  tw::testing::TempDir dir;
  const auto ca = dir.write("ca.pem", pki.ca_pem());
  for (const auto& c : cases) {
    ControlServer server({.pki = &pki});
    // Both relays carry mapping 1. They differ in server_name, "a" for r1 and "b" for r2, and the
    // fake dial tells them apart by that.
    server.on("/v1/gateway/config",
              {.body = R"({"gateway_id":"gw","lease_seconds":30,"routes":[)"
                       R"({"mapping_id":1,"protocol":"tcp","target_addr":"127.0.0.1:9"}],)"
                       R"("relays":[{"node_id":"r1","address":"127.0.0.1:1","server_name":"a",)"
                       R"("mapping_ids":[1]},{"node_id":"r2","address":"127.0.0.1:2",)"
                       R"("server_name":"b","mapping_ids":[1]}]})"});
    server.on("/v1/gateway/heartbeat", {.status = 200});
    ::setenv("TW_CONTROL_URL", server.url().c_str(), 1);
    ::setenv("TW_GATEWAY_ID", "gw", 1);
    ::setenv("TW_GATEWAY_TOKEN", "tok", 1);
    ::setenv("TW_TUNNEL_CA_FILE", ca.c_str(), 1);

    // Declared before the peers and the scope, which are built on its executor, so that it is
    // destroyed after them.
    asio::io_context io;
    std::vector<std::shared_ptr<FakePeer>> peers;
    GatewaySettings settings;
    settings.poll_interval = 50ms;
    settings.lease_check_interval = 20ms;
    settings.dial =
        [&](DialRequest req) -> asio::awaitable<std::pair<error_code, std::shared_ptr<Peer>>> {
      // Only null or non-null matters in throwing_relay; the match is on server name "b", which is
      // r2. The dial to r1 still succeeds and leaves a peer to be closed.
      if (c.throwing_relay != nullptr && req.serverName == "b")
        throw std::runtime_error("dial broke");
      // The dial itself goes on to return a working peer; the failure comes from a separate
      // coroutine, so it can reach the routine only through the request's failure record.
      if (c.tunnel_task_throws && req.serverName == "b") {
        // Reported the way the tunnel reports its own tasks' exceptions, through the request.
        asio::co_spawn(
            io,
            []() -> asio::awaitable<void> {
              // The co_return below is never reached, but it makes the lambda a coroutine.
              throw std::runtime_error("tunnel task broke");
              co_return;
            },
            [failure = req.failure](std::exception_ptr e) {
              // The handler captured its own copy of the pointer because the request is a
              // parameter of the dial coroutine and may be gone by now.
              if (failure != nullptr) failure->record(e);
            });
      }
      auto p = std::make_shared<FakePeer>(io.get_executor(), c.report_throws);
      // Shared ownership keeps the closed flag readable after the routine has dropped its peers.
      peers.push_back(p);
      co_return std::pair{error_code{}, std::static_pointer_cast<Peer>(p)};
    };
    CancelScope ctx(io.get_executor());
    bool ended = false;
    std::string escaped;
    asio::co_spawn(io, runGateway(ctx, settings), [&](std::exception_ptr e) {
      ended = true;
      // Rethrowing is how the message is read from the exception_ptr. After a normal end it is
      // null, escaped stays empty and the comparison with want fails.
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::exception& x) {
        escaped = x.what();
      }
    });
    // Returns early once no work is left, so the 60 seconds are spent only if something hangs.
    io.run_for(60s);  // nothing cancels the routine from outside
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(escaped, c.want) << c.name;
    // The test never cancels the scope, so a cancelled state must come from the routine itself.
    EXPECT_TRUE(ctx.cancelled()) << c.name;
    // Without this check the loop below would pass on an empty list.
    EXPECT_FALSE(peers.empty()) << c.name;
    for (const auto& p : peers) EXPECT_TRUE(p->closed) << c.name;
  }
  ::unsetenv("TW_TUNNEL_CA_FILE");
}

}  // namespace
}  // namespace tw::gateway
