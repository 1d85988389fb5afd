// tarnwick-gateway: the process entry.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#ifdef TW_SLOW_STOP
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#endif

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/io_pool.hpp"
#include "base/log.hpp"
#include "gateway/config_file.hpp"
#include "gateway/gateway.hpp"
#include "gateway/service.hpp"
#include "gateway/wiring.hpp"

namespace {

#ifdef TW_SLOW_STOP
// A test build only (tarnwick-gateway-slowstop): the routine's shutdown outlasts the service's
// 20-second stop bound by far, so that an overrun, and a process that ends without waiting for
// the routine, can be checked end to end.
boost::asio::awaitable<void> slowStop(tw::CancelScope& ctx,
                                      const tw::gateway::GatewaySettings& settings) {
  co_await tw::gateway::runGateway(ctx, settings);
  boost::asio::steady_timer linger(co_await boost::asio::this_coro::executor,
                                   std::chrono::seconds(60));
  co_await linger.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
#endif

boost::asio::awaitable<void> routine(tw::CancelScope& ctx,
                                     const tw::gateway::GatewaySettings& settings) {
#ifdef TW_SLOW_STOP
  return slowStop(ctx, settings);
#else
  return tw::gateway::runGateway(ctx, settings);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace tw::gateway;
  using tw::IoPool;

  // A closed standard error or log must not end the process at its next line; writes
  // report the failure instead, and the logger drops the line.
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif

  if (auto ec = loadGatewayConfig(argc, argv)) {
    tw::log::line(ec.message());
    return 1;
  }

  // One io_context per core; tunnels are spread over them, and the control loop runs on the
  // first.
  IoPool pool(std::max(1u, std::thread::hardware_concurrency()));
  GatewaySettings settings;
  settings.dial = tunnelDialer();
  settings.tunnel_executors = pool.executors();
#ifndef _WIN32
  // As many local sockets per context as one tunnel may have streams (the completion port
  // on Windows keeps no such table).
  pool.reserveSockets(1024);
#endif
  auto [handled, err] = runPlatformService([&](tw::CancelScope& ctx) {
    pool.start();
    return routine(ctx, settings);
  });
  if (handled) {
    if (err) tw::log::line(err.message());
    // The service has reported that it stopped. A routine that overran the stop bound may still
    // be running on the service's threads: end here, without waiting for it and without running
    // static destructors under it. Log lines are written unbuffered.
    std::_Exit(err ? 1 : 0);
  }

  // Console mode: the main thread runs the first context, a thread each the others.
  // Made before any thread: every thread inherits the console scope's signal block.
  asio::io_context& io = pool.context(0);
  ConsoleScope console(io.get_executor());
  // An exception out of the routine comes after its orderly stop; it only changes the status.
  bool failed = false;
  asio::co_spawn(io, routine(console.scope(), settings), [&](std::exception_ptr e) {
    failed = e != nullptr;
    console.finish();
    // Everything of the routine has ended: the threads may stop once they are out of work.
    pool.release();
  });
  // Like a service that reports running once its routine has started, before the start-up
  // checks: a failed check ends the process, which the service manager sees either way.
  notifyServiceManager("READY=1");
  pool.start(1);
  io.run();
  pool.join();
  console.stop();
  return failed ? 1 : 0;
}
