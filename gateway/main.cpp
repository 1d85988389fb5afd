// tarnwick-gateway: the process entry.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "gateway/config_file.hpp"
#include "gateway/gateway.hpp"
#include "gateway/service.hpp"
#include "gateway/wiring.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace tw::gateway;

  if (auto ec = loadGatewayConfig(argc, argv)) {
    tw::log::line(ec.message());
    return 1;
  }

  GatewaySettings settings;
  settings.dial = tunnelDialer();
  auto [handled, err] =
      runPlatformService([&](tw::CancelScope& ctx) { return runGateway(ctx, settings); });
  if (handled) {
    if (err) {
      tw::log::line(err.message());
      return 1;
    }
    return 0;
  }

  // Console mode: one pool of threads, one per core, runs every task.
  asio::io_context io;
  ConsoleScope console(io.get_executor());
  // The registration is released only once every thread has finished, right before the
  // process ends: a second signal anywhere in the shutdown is absorbed.
  asio::co_spawn(io, runGateway(console.scope(), settings),
                 [&](std::exception_ptr) { console.finish(); });
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Only this thread is left. Signals that come from now on stay pending until the process
  // has ended: the shutdown is over and its exit status must not be lost to a late one.
  sigset_t late;
  sigemptyset(&late);
  sigaddset(&late, SIGINT);
  sigaddset(&late, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &late, nullptr);
  console.stop();
  return 0;
}
