// Hosting: the decision between service and console mode, and the console's cancellation
// scope that the first interrupt or terminate signal cancels.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "base/event.hpp"

namespace tw::gateway {

using GatewayRoutine = std::function<boost::asio::awaitable<void>(CancelScope&)>;

// (handled, error): handled is false in console mode, where the caller runs the routine
// itself. This platform has no service manager, so the answer is always console mode.
std::pair<bool, boost::system::error_code> runPlatformService(const GatewayRoutine& run);

// Cancelled by the first SIGINT or SIGTERM. The registration stays in place until stop(), so
// further signals are absorbed and cannot cut the orderly shutdown short.
class ConsoleScope {
 public:
  explicit ConsoleScope(boost::asio::any_io_executor ex);
  CancelScope& scope() { return scope_; }
  // Cancels the scope and ends the wait for a signal, so that the executor can run out of
  // work, while signals stay absorbed.
  void finish();
  // Cancels the scope and releases the registration: later signals get default handling.
  void stop();

 private:
  CancelScope scope_;
  boost::asio::signal_set signals_;
};

}  // namespace tw::gateway
