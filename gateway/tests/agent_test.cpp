#include "gateway/agent.hpp"
#include "base/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/errors.hpp"
#include "base/io_pool.hpp"

namespace tw::gateway {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// A tunnel that stays up until closed or told to drop.
class FakePeer : public Peer {
 public:
  explicit FakePeer(asio::any_io_executor ex) : done_(ex) {}
  error_code UpdateTargets(const Targets& t) override {
    if (throw_on_update) throw std::runtime_error("update failed");
    ++updates;
    table = t;
    return reject_updates ? ErrUnauthorized : error_code{};
  }
  bool Online() const override { return !done_.raised(); }
  std::int64_t ActiveStreams() const override { return streams; }
  std::int64_t BytesIn() const override { return in; }
  std::int64_t BytesOut() const override { return out; }
  asio::awaitable<void> WaitDone() override { co_await done_.wait(); }
  asio::awaitable<void> Close() override {
    closed = true;
    done_.raise();
    co_return;
  }
  void drop() { done_.raise(); }

  int updates = 0;
  Targets table;
  bool reject_updates = false;
  bool throw_on_update = false;
  bool closed = false;
  std::int64_t streams = 0, in = 0, out = 0;

 private:
  DoneSignal done_;
};

// Records every dial and hands out fake peers (or failures).
struct FakeRelays {
  asio::io_context& io;
  std::vector<std::string> dialled;  // server names, in order
  std::vector<std::shared_ptr<FakePeer>> peers;
  bool fail = false;
  bool throwing_peers = false;

  Dialer dialer() {
    return
        [this](DialRequest req) -> asio::awaitable<std::pair<error_code, std::shared_ptr<Peer>>> {
          dialled.push_back(req.serverName);
          if (fail) co_return std::pair{make_error_code(errc::tls_relay_unavailable), nullptr};
          auto p = std::make_shared<FakePeer>(io.get_executor());
          p->throw_on_update = throwing_peers;
          peers.push_back(p);
          co_return std::pair{error_code{}, std::static_pointer_cast<Peer>(p)};
        };
  }
};

RouteConfig route(std::int64_t id, std::string proto, std::string addr) {
  RouteConfig r;
  r.MappingID = id;
  r.Protocol = std::move(proto);
  r.TargetAddr = std::move(addr);
  return r;
}

RelayConfig relay(std::string node, std::string addr, std::string name,
                  std::vector<std::int64_t> ids) {
  RelayConfig r;
  r.NodeID = std::move(node);
  r.Address = std::move(addr);
  r.ServerName = std::move(name);
  r.MappingIDs = std::move(ids);
  return r;
}

Snapshot snapshot(std::vector<RouteConfig> routes, std::vector<RelayConfig> relays,
                  std::int64_t lease = 30, std::string id = "gw") {
  Snapshot s;
  s.GatewayID = std::move(id);
  s.LeaseSeconds = lease;
  s.Routes = std::move(routes);
  s.Relays = std::move(relays);
  return s;
}

// Runs the test body on the io_context until it returns.
template <class F>
void run(asio::io_context& io, F body) {
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
      },
      [&](std::exception_ptr e) {
        if (e) io.stop();  // a failed requirement: supervisors are abandoned with the loop
        if (e) ADD_FAILURE() << "test body failed";
      });
  io.run();
  EXPECT_TRUE(finished);
}

// Fatal expectations inside a test coroutine: the agent must still be closed, so the
// body throws and the runner reports it.
#define CO_REQUIRE(cond)                                     \
  do {                                                       \
    if (!(cond)) throw std::runtime_error("failed: " #cond); \
  } while (0)

// Lets the supervisors take every step they have ready. The fakes never wait on a clock, so
// yielding to the queue (rather than sleeping) settles them however slow the machine is.
asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 64; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Waits until `done()` holds, giving the supervisors' (shrunk) backoff timers time to run;
// the bound only ends a test that has failed.
template <class Pred>
asio::awaitable<bool> eventually(Pred done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 3000 && !done(); ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

TEST(ValidTarget, NormalisesAddressesAndAppliesThePolicy) {
  struct Case {
    RouteConfig r;
    error_code want;
    const char* addr;
  };
  const Case cases[] = {
      {route(1, "tcp", "10.0.0.5:5432"), {}, "10.0.0.5:5432"},
      {route(1, "udp", "[fd00:0:0::1]:0080"), {}, "[fd00::1]:0080"},
      {route(1, "tcp", "[::ffff:10.0.0.1]:53"), {}, "10.0.0.1:53"},
      {route(1, "tcp", "127.0.0.1:+80"), {}, "127.0.0.1:+80"},
      {route(0, "tcp", "10.0.0.1:80"), errc::invalid_gateway_route, ""},
      {route(-3, "tcp", "10.0.0.1:80"), errc::invalid_gateway_route, ""},
      {route(1, "TCP", "10.0.0.1:80"), errc::invalid_gateway_route, ""},
      {route(1, "sctp", "10.0.0.1:80"), errc::invalid_gateway_route, ""},
      {route(1, "tcp", "10.0.0.1"), errc::invalid_local_address, ""},
      {route(1, "tcp", "localhost:80"), errc::local_target_policy, ""},
      {route(1, "tcp", "8.8.8.8:53"), errc::local_target_policy, ""},
      {route(1, "tcp", "0.0.0.0:80"), errc::local_target_policy, ""},
      {route(1, "tcp", "169.254.1.1:80"), errc::local_target_policy, ""},
      {route(1, "tcp", "224.0.0.1:80"), errc::local_target_policy, ""},
      {route(1, "tcp", "10.0.0.1:0"), errc::local_target_policy, ""},
      {route(1, "tcp", "10.0.0.1:65536"), errc::local_target_policy, ""},
      {route(1, "tcp", "10.0.0.1:http"), errc::local_target_policy, ""},
      // A snapshot's "\u0000" never reaches the address check as a shorter address.
      {route(1, "tcp", std::string("10.0.0.1\0.x:80", 14)), errc::invalid_local_address, ""},
  };
  for (const auto& c : cases) {
    Target t;
    EXPECT_EQ(validTarget(c.r, t), c.want) << c.r.TargetAddr;
    if (!c.want) {
      EXPECT_EQ(t.Address, c.addr);
      EXPECT_EQ(t.Protocol, c.r.Protocol);
    }
  }
}

TEST(Agent, RejectedSnapshotsChangeNothing) {
  asio::io_context io;
  FakeRelays relays{io};
  Agent agent(io.get_executor(), "gw", "tok", {}, relays.dialer());
  const auto good_routes = std::vector{route(7, "tcp", "10.0.0.5:5432")};
  struct Case {
    Snapshot s;
    errc want;
  };
  const std::string node128(128, 'n'), node129(129, 'n');
  const std::vector<Case> cases = {
      {snapshot({}, {}, 30, "GW"), errc::invalid_gateway_snapshot},
      {snapshot({}, {}, 0), errc::invalid_gateway_snapshot},
      {snapshot({}, {}, 121), errc::invalid_gateway_snapshot},
      {snapshot({}, {}, -1), errc::invalid_gateway_snapshot},
      {snapshot({route(7, "tcp", "10.0.0.5:1"), route(7, "udp", "10.0.0.5:2")}, {}),
       errc::duplicate_gateway_route},
      {snapshot({route(7, "tcp", "8.8.8.8:53")}, {}), errc::local_target_policy},
      {snapshot(good_routes, {relay(node129, "r.example:443", "r", {7})}),
       errc::invalid_relay_endpoint},
      {snapshot(good_routes, {relay("", "r.example:443", "r", {7})}), errc::invalid_relay_endpoint},
      {snapshot(good_routes, {relay("a", "r.example:443", "", {7})}), errc::invalid_relay_endpoint},
      {snapshot(good_routes, {relay("a", ":443", "r", {7})}), errc::invalid_relay_endpoint},
      {snapshot(good_routes, {relay("a", "r.example", "r", {7})}), errc::invalid_relay_endpoint},
      {snapshot(good_routes, {relay("a", "r.example:0", "r", {7})}), errc::invalid_relay_endpoint},
      {snapshot(good_routes, {relay("a", "r.example:65536", "r", {7})}),
       errc::invalid_relay_endpoint},
      {snapshot(good_routes, {relay("a", "r:443", "r", {7}), relay("a", "s:443", "s", {7})}),
       errc::duplicate_relay_node},
      {snapshot(good_routes, {relay("a", "r:443", "r", {7, 8})}), errc::relay_route_not_assigned},
  };
  run(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      EXPECT_EQ(co_await agent.Apply(c.s), make_error_code(c.want));
    }
    co_await settle();
    EXPECT_TRUE(relays.dialled.empty());
    // No lease was granted: Expire has nothing to do, and the report is empty.
    co_await agent.Expire();
    auto h = agent.Runtime();
    EXPECT_EQ(h.status, "provisioning");
    EXPECT_TRUE(h.tunnel_node_ids.empty());

    // Accepted forms: a 128-byte node id, a host name relay, an empty first entry.
    const auto snap1 = snapshot(good_routes,
                                {relay(node128, "r.example:443", "r", {7}),
                                 relay("b", "s:1", "s", {}), relay("b", "s:1", "s", {7, 7})},
                                1);
    EXPECT_FALSE(co_await agent.Apply(snap1));
    co_await settle();
    EXPECT_EQ(relays.dialled.size(), 2u);
    co_await agent.Close();
  });
}

TEST(Agent, ReconcilesRelaysPushesTablesAndKeepsTotals) {
  asio::io_context io;
  FakeRelays relays{io};
  Agent agent(io.get_executor(), "gw", "tok", {}, relays.dialer());
  run(io, [&]() -> asio::awaitable<void> {
    auto routes = std::vector{route(7, "tcp", "10.0.0.5:5432"), route(8, "udp", "10.0.0.6:53")};
    auto s1 = snapshot(routes, {relay("a", "r1:443", "r1", {7}), relay("b", "r2:443", "r2", {8})});
    EXPECT_FALSE(co_await agent.Apply(s1));
    co_await settle();
    CO_REQUIRE(relays.peers.size() == 2u);
    auto peer_a = relays.dialled[0] == "r1" ? relays.peers[0] : relays.peers[1];
    auto peer_b = relays.dialled[0] == "r1" ? relays.peers[1] : relays.peers[0];
    // Attaching pushes the record's table once.
    EXPECT_EQ(peer_a->updates, 1);
    peer_a->streams = 2;
    peer_a->in = 100;
    peer_a->out = 50;
    peer_b->in = 1;

    auto h = agent.Runtime();
    EXPECT_EQ(h.status, "online");
    EXPECT_TRUE(h.tunnel_online);
    EXPECT_EQ(h.active_streams, 2);
    EXPECT_EQ(h.bytes_in, 101);
    EXPECT_EQ(h.bytes_out, 50);
    auto nodes = h.tunnel_node_ids;
    std::sort(nodes.begin(), nodes.end());
    const std::vector<std::string> both{std::string("a"), std::string("b")};
    EXPECT_EQ(nodes, both);

    // The same snapshot pushes nothing; a changed target pushes the new table.
    EXPECT_FALSE(co_await agent.Apply(s1));
    EXPECT_EQ(peer_a->updates, 1);
    routes[0].TargetAddr = "10.0.0.9:5432";
    const auto snap11 =
        snapshot(routes, {relay("a", "r1:443", "r1", {7}), relay("b", "r2:443", "r2", {8})});
    EXPECT_FALSE(co_await agent.Apply(snap11));
    EXPECT_EQ(peer_a->updates, 2);
    EXPECT_EQ(peer_a->table.at(7).Address, "10.0.0.9:5432");
    EXPECT_EQ(peer_b->updates, 1);

    // A new server name replaces relay a; b's mapping ids become empty and it stops.
    const auto snap12 =
        snapshot(routes, {relay("a", "r1:443", "r1-new", {7}), relay("b", "r2:443", "r2", {})});
    EXPECT_FALSE(co_await agent.Apply(snap12));
    co_await settle();
    EXPECT_TRUE(peer_a->closed);
    EXPECT_TRUE(peer_b->closed);
    CO_REQUIRE(relays.dialled.back() == "r1-new");
    h = agent.Runtime();
    const std::vector<std::string> only_a{std::string("a")};
    EXPECT_EQ(h.tunnel_node_ids, only_a);
    EXPECT_EQ(h.active_streams, 0);
    // The old records' counters are retired: the totals never drop.
    EXPECT_EQ(h.bytes_in, 101);
    EXPECT_EQ(h.bytes_out, 50);

    // A peer that rejects a table: the update fails, the lease keeps its deadline.
    relays.peers.back()->reject_updates = true;
    routes[0].TargetAddr = "10.0.0.10:5432";
    const auto snap2 = snapshot(routes, {relay("a", "r1:443", "r1-new", {7})});
    EXPECT_EQ(co_await agent.Apply(snap2), make_error_code(errc::gateway_route_update_failed));
    co_await agent.Close();
  });
}

// Tunnels are spread over the tunnel threads in turn, away from the agent's own thread, and
// each supervisor stays on the thread it started on.
TEST(Agent, SpreadsTunnelsOverTheTunnelThreads) {
  asio::io_context io;
  IoPool pool(2);
  pool.start();
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threads;  // by server name
  Dialer dial =
      [&](DialRequest req) -> asio::awaitable<std::pair<error_code, std::shared_ptr<Peer>>> {
    {
      std::lock_guard lock(mu);
      threads[req.serverName].insert(std::this_thread::get_id());
    }
    // Fails, so that the supervisor dials again after its backoff.
    co_return std::pair{make_error_code(errc::tls_relay_unavailable), nullptr};
  };
  SupervisorSettings fast;
  fast.backoff_unit = 1ms;
  fast.backoff_cap = 2ms;
  Agent agent(io.get_executor(), "gw", "tok", {}, dial, fast, nullptr, pool.executors());
  run(io, [&]() -> asio::awaitable<void> {
    const auto snap = snapshot({route(7, "tcp", "10.0.0.5:5432")},
                               {relay("a", "r1:443", "r1", {7}), relay("b", "r2:443", "r2", {7})});
    EXPECT_FALSE(co_await agent.Apply(snap));
    auto dialledTwice = [&] {
      std::lock_guard lock(mu);
      return threads.size() == 2 && threads.count("r1") && threads.count("r2");
    };
    EXPECT_TRUE(co_await eventually(dialledTwice));
    // Let a few redials happen.
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await agent.Close();
  });
  std::lock_guard lock(mu);
  ASSERT_EQ(threads["r1"].size(), 1u);
  ASSERT_EQ(threads["r2"].size(), 1u);
  EXPECT_NE(*threads["r1"].begin(), *threads["r2"].begin());
  EXPECT_FALSE(threads["r1"].count(std::this_thread::get_id()));
  EXPECT_FALSE(threads["r2"].count(std::this_thread::get_id()));
}

TEST(Agent, LeaseLapseStopsEverythingAndTheNextSnapshotStartsAgain) {
  asio::io_context io;
  FakeRelays relays{io};
  Agent agent(io.get_executor(), "gw", "tok", {}, relays.dialer());
  run(io, [&]() -> asio::awaitable<void> {
    auto s = snapshot({route(7, "tcp", "127.0.0.1:80")}, {relay("a", "r:443", "r", {7})}, 1);
    EXPECT_FALSE(co_await agent.Apply(s));
    co_await settle();
    CO_REQUIRE(relays.peers.size() == 1u);
    relays.peers[0]->in = 10;
    co_await agent.Expire();  // the lease still runs
    EXPECT_EQ(agent.Runtime().tunnel_node_ids.size(), 1u);

    agent.ForceLapse();
    co_await agent.Expire();
    EXPECT_TRUE(relays.peers[0]->closed);
    auto h = agent.Runtime();
    EXPECT_EQ(h.status, "provisioning");
    EXPECT_EQ(h.bytes_in, 10);
    co_await agent.Expire();  // lapsed already: nothing left to stop

    EXPECT_FALSE(co_await agent.Apply(s));
    co_await settle();
    EXPECT_EQ(relays.peers.size(), 2u);
    EXPECT_EQ(agent.Runtime().tunnel_node_ids.size(), 1u);

    // A snapshot without relays stops them and still grants a lease.
    const auto snap3 = snapshot({}, {}, 1);
    EXPECT_FALSE(co_await agent.Apply(snap3));
    EXPECT_TRUE(relays.peers[1]->closed);
    co_await agent.Close();
  });
}

// A supervisor that fails while it holds a tunnel closes the tunnel before the failure
// reaches the routine: nothing of the tunnel outlives the routine's failure record.
TEST(Agent, ASupervisorFailureClosesItsTunnelFirst) {
  asio::io_context io;
  FakeRelays relays{io};
  relays.throwing_peers = true;
  CancelScope scope(io.get_executor());
  TaskFailure failure(scope);
  Agent agent(io.get_executor(), "gw", "tok", {}, relays.dialer(), {}, &failure);
  run(io, [&]() -> asio::awaitable<void> {
    auto s = snapshot({route(7, "tcp", "127.0.0.1:80")}, {relay("a", "r:443", "r", {7})});
    EXPECT_FALSE(co_await agent.Apply(s));
    co_await settle();
    CO_REQUIRE(relays.peers.size() == 1u);
    EXPECT_TRUE(relays.peers[0]->closed);
    EXPECT_TRUE(failure.first());
    EXPECT_TRUE(scope.cancelled());
    co_await agent.Close();
  });
}

TEST(Agent, CloseIsFinal) {
  asio::io_context io;
  FakeRelays relays{io};
  Agent agent(io.get_executor(), "gw", "tok", {}, relays.dialer());
  run(io, [&]() -> asio::awaitable<void> {
    auto s = snapshot({route(7, "tcp", "127.0.0.1:80")}, {relay("a", "r:443", "r", {7})});
    EXPECT_FALSE(co_await agent.Apply(s));
    co_await settle();
    relays.peers[0]->in = 5;
    co_await agent.Close();
    co_await agent.Close();
    EXPECT_TRUE(relays.peers[0]->closed);
    EXPECT_EQ(co_await agent.Apply(s), make_error_code(errc::gateway_closed));
    const auto snap4 = snapshot({}, {}, 0);
    EXPECT_EQ(co_await agent.Apply(snap4), make_error_code(errc::invalid_gateway_snapshot));
    auto h = agent.Runtime();
    EXPECT_EQ(h.status, "provisioning");
    EXPECT_EQ(h.bytes_in, 0);  // relays stopped by Close are not retired
    co_await agent.Expire();
  });
}

TEST(Supervisor, BackoffTable) {
  SupervisorSettings s;
  struct Case {
    std::int64_t failures;
    std::chrono::milliseconds lo, hi;
  };
  const Case cases[] = {
      {0, 1500ms, 2500ms},   {1, 3000ms, 5000ms},   {2, 6000ms, 10000ms},
      {3, 12000ms, 20000ms}, {4, 22500ms, 37500ms}, {40, 22500ms, 37500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Agent::backoff(s, c.failures, 0.0), c.lo) << c.failures;
    auto top = Agent::backoff(s, c.failures, std::nextafter(1.0, 0.0));
    EXPECT_LT(top, c.hi) << c.failures;
    EXPECT_GT(top, c.hi - 1ms) << c.failures;
  }
}

TEST(Supervisor, RedialsAfterFailuresAndAfterADrop) {
  asio::io_context io;
  FakeRelays relays{io};
  relays.fail = true;
  SupervisorSettings fast;
  fast.backoff_unit = 1ms;
  fast.backoff_cap = 15ms;
  Agent agent(io.get_executor(), "gw", "tok", {}, relays.dialer(), fast);
  run(io, [&]() -> asio::awaitable<void> {
    auto s = snapshot({route(7, "tcp", "127.0.0.1:80")}, {relay("a", "r:443", "r", {7})});
    EXPECT_FALSE(co_await agent.Apply(s));
    // The first dial is immediate; failures back off and redial again and again.
    EXPECT_TRUE(co_await eventually([&] { return relays.dialled.size() >= 4; }));
    EXPECT_EQ(agent.Runtime().status, "provisioning");

    // A connection that drops is detached, its counters folded in, and the relay redialled.
    relays.fail = false;
    CO_REQUIRE(co_await eventually([&] { return !relays.peers.empty(); }));
    co_await settle();
    relays.peers[0]->out = 7;
    relays.peers[0]->drop();
    EXPECT_TRUE(co_await eventually([&] { return relays.peers.size() >= 2; }));
    EXPECT_EQ(agent.Runtime().bytes_out, 7);
    co_await agent.Close();
  });
}

}  // namespace
}  // namespace tw::gateway
