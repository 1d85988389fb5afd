#include "gateway/service_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <variant>

#include "base/log.hpp"

namespace tw::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A report the platform can no longer take (its queue closed) is dropped: there is nobody
// left to tell, and the routine must still be stopped.
asio::awaitable<void> report(StatusQueue& status, const ServiceStatus& s) {
  co_await status.async_send(boost::system::error_code{}, s, kUse);
}

}  // namespace

asio::awaitable<ServiceResult> GatewayService::Execute(std::vector<std::string> /*args*/,
                                                       ControlQueue& requests,
                                                       StatusQueue& status) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_await report(status, kStartReport);

  // The routine may outlive this call (a stop that overran its bound), so the scope and the
  // done signal live as long as the routine's task does.
  auto ctx = std::make_shared<CancelScope>(ex);
  auto done = std::make_shared<DoneSignal>(ex);
  auto failed = std::make_shared<std::exception_ptr>();
  asio::co_spawn(ex, run(*ctx), [ctx, done, failed](std::exception_ptr e) {
    if (e) {
      *failed = e;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& failure) {
        log::line(std::string("gateway routine failed: ") + failure.what());
      } catch (...) {
        log::line("gateway routine failed");
      }
    }
    done->raise();
  });
  co_await report(status, kRunningReport);

  bool stopRequested = false;
  bool requestsOpen = true;
  while (!stopRequested && !done->raised()) {
    if (!requestsOpen) {
      co_await done->wait();
      break;
    }
    auto next = co_await (requests.async_receive(kUse) || done->wait());
    if (next.index() == 1) continue;  // the routine ended by itself
    auto [ec, request] = std::get<0>(next);
    if (ec) {
      requestsOpen = false;
      continue;
    }
    switch (request.code) {
      case kControlInterrogate:
        co_await report(status, kRunningReport);
        break;
      case kControlStop:
      case kControlShutdown:
        stopRequested = true;
        break;
      default:
        break;  // nothing changes, nothing is reported
    }
  }

  ServiceResult result;
  if (stopRequested) {
    co_await report(status, kStopReport);
    ctx->cancel();
    // No request is taken any more: a second stop stays with the platform.
    const auto giveUpAt = std::chrono::steady_clock::now() + stopBound;
    asio::steady_timer bound(ex);
    // A timer may fire a little early where the platform rounds it to its tick (Windows): the
    // bound is over only once the clock says so.
    while (!done->raised() && std::chrono::steady_clock::now() < giveUpAt) {
      bound.expires_at(giveUpAt);
      co_await (done->wait() || bound.async_wait(kUse));
    }
    if (!done->raised()) result = {true, 1};
  }
  ctx->cancel();
  // Written before the done signal was raised; read only once it has been.
  if (done->raised()) failure = *failed;
  co_return result;
}

}  // namespace tw::gateway
