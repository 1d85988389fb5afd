// The relay's cost per byte against the gateway's, on the same bytes in the same run:
//
//   bash scripts/build.sh release relay_bench
//   build/bench/relay_bench --benchmark_counters_tabular=true
//
// Path: a public client -> the relay's TCP listener -> the tunnel (TLS, multiplexer) -> the
// gateway peer from Dial -> a target on 127.0.0.1, and back for the other direction. The
// relay, the gateway and the client with its target each run one io_context on one thread;
// relay_cpu_per_gateway_cpu is the figure (the threads' CPU time over the same transfer), with
// the throughput beside it.
#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <time.h>

#include <thread>

#include "relay/relay.hpp"
#include "tunnel/tests/tunnel_fixture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tw;
using namespace std::chrono_literals;

constexpr std::size_t kTransfer = 64 << 20;

double threadCpu(std::thread& t) {
  clockid_t id;
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Side {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  void stop() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  ~Side() { stop(); }
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io, std::move(f), asio::use_future).get();
  }
};

struct Setup {
  Side relaySide, gatewaySide, clientSide;
  testing::Pki pki;
  testing::Issued leaf = pki.issue({"relay.test", "127.0.0.1"});
  TlsSettings trust = pki.client_settings();
  tunnel::testing::TcpTarget sink{clientSide.io.get_executor(),
                                  tunnel::testing::TcpTarget::Mode::sink};
  tunnel::testing::TcpTarget source{clientSide.io.get_executor(),
                                    tunnel::testing::TcpTarget::Mode::source, kTransfer};
  relay::Relay relay{{relaySide.io.get_executor()}, testing::server_context(leaf)};
  std::shared_ptr<tunnel::GatewayPeer> peer;
  tcp::endpoint sinkAt, sourceAt;

  Setup() {
    relay.listen({asio::ip::make_address("127.0.0.1"), 0});
    relay::RelayConfig c;
    c.gateways = {{"gw", relay::tokenSha256("tok")}};
    c.mappings = {{1, "tcp", "gw", "127.0.0.1:0"}, {2, "tcp", "gw", "127.0.0.1:0"}};
    relay.apply(c);
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    tunnel::Targets targets{{1, tunnel::Target("tcp", sink.address())},
                            {2, tunnel::Target("tcp", source.address())}};
    // Named: GCC 12 miscompiles a string literal turned temporary inside co_await.
    const std::string name = "relay.test", gateway = "gw", token = "tok";
    using DialResult = std::pair<boost::system::error_code, std::shared_ptr<tunnel::GatewayPeer>>;
    auto [ec, p] = gatewaySide.run([&]() -> asio::awaitable<DialResult> {
      CancelScope ctx(co_await asio::this_coro::executor);
      co_return co_await tunnel::Dial(ctx, address, name, &trust, gateway, token, targets,
                                      tunnel::Settings{});
    });
    peer = p;
    while (!relay.online("gw")) std::this_thread::sleep_for(1ms);
    sinkAt = {asio::ip::make_address("127.0.0.1"), *relay.mappingPort("gw", 1)};
    sourceAt = {asio::ip::make_address("127.0.0.1"), *relay.mappingPort("gw", 2)};
  }
  ~Setup() {
    gatewaySide.run([&]() -> asio::awaitable<void> { co_await peer->Close(); });
    relaySide.run([&]() -> asio::awaitable<void> { co_await relay.close(); });
    sink.close();
    source.close();
    // The targets' coroutines must not run while the targets are destroyed.
    for (Side* side : {&relaySide, &gatewaySide, &clientSide}) side->stop();
  }
};

// upload: client -> relay -> gateway -> sink; download: source -> gateway -> relay -> client.
void BM_RelayVsGatewayCpu(benchmark::State& state) {
  const bool upload = state.range(0) == 0;
  Setup s;
  std::vector<char> chunk(256 << 10, 'x');
  double relayCpu = 0, gatewayCpu = 0;
  for (auto _ : state) {
    const double r0 = threadCpu(s.relaySide.thread), g0 = threadCpu(s.gatewaySide.thread);
    const std::int64_t before = s.sink.received.load();
    s.clientSide.run([&]() -> asio::awaitable<void> {
      tcp::socket c(co_await asio::this_coro::executor);
      co_await c.async_connect(upload ? s.sinkAt : s.sourceAt, asio::use_awaitable);
      if (upload) {
        for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size())
          co_await asio::async_write(c, asio::buffer(chunk), asio::use_awaitable);
      } else {
        std::vector<char> buf(256 << 10);
        for (std::size_t got = 0; got < kTransfer;)
          got += co_await c.async_read_some(asio::buffer(buf), asio::use_awaitable);
      }
    });
    if (upload)
      while (s.sink.received.load() - before < std::int64_t(kTransfer))
        std::this_thread::sleep_for(100us);
    relayCpu += threadCpu(s.relaySide.thread) - r0;
    gatewayCpu += threadCpu(s.gatewaySide.thread) - g0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
  state.counters["relay_cpu_per_gateway_cpu"] = relayCpu / gatewayCpu;
  state.counters["relay_cpu_s_per_GiB"] =
      relayCpu / (double(state.iterations()) * kTransfer / double(1 << 30));
}
BENCHMARK(BM_RelayVsGatewayCpu)
    ->ArgName("download")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
