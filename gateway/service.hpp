// Hosting: the decision between service and console mode, and the console's cancellation
// scope that the first interrupt or terminate signal cancels.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "base/event.hpp"

namespace tw::gateway {

using GatewayRoutine = std::function<boost::asio::awaitable<void>(CancelScope&)>;

// (handled, error): handled is false in console mode, where the caller runs the routine
// itself. (true, error) when the mode cannot be determined or the service dispatcher fails;
// (true, none) once a service has reported that it stopped. Platforms without a service
// manager always answer console mode.
std::pair<bool, boost::system::error_code> runPlatformService(const GatewayRoutine& run);

// Tells a supervising service manager of the console process about a change of state
// ("READY=1", "STOPPING=1"): on Linux, systemd's notification socket named by NOTIFY_SOCKET,
// when there is one. Best effort; elsewhere it does nothing.
void notifyServiceManager(const char* state);

// Cancelled by the first interrupt or terminate signal (on Windows, the console events that
// stand for them); later ones are absorbed until stop().
//
// On POSIX systems the two signals are blocked and read from a signal descriptor rather than
// caught by a handler: every thread of the process inherits the block, those that libraries
// start for themselves included, so no signal can reach a thread that would apply the default
// action and end the process with a signal status in the middle of, or right after, the
// orderly shutdown. Must be made before the process starts any thread.
class ConsoleScope {
 public:
  explicit ConsoleScope(boost::asio::any_io_executor ex);
  ~ConsoleScope();
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

  CancelScope& scope() { return scope_; }
  // Cancels the scope and ends the wait for a signal, so that the executor can run out of
  // work; signals stay absorbed.
  void finish();
  // Releases the signal notification. On POSIX systems the signals stay blocked: one that
  // comes while the process winds down stays pending and never changes its exit status.
  void stop();

 private:
  struct Platform;
  CancelScope scope_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace tw::gateway
