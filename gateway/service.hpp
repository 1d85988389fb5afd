// Hosting: the decision between service and console mode, and the console's cancellation
// scope that the first interrupt or terminate signal cancels.
#pragma once

#include <sys/signalfd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

// Cancelled by the first SIGINT or SIGTERM; later ones are absorbed until the process ends.
//
// The two signals are blocked and read from a signal descriptor rather than caught by a
// handler: every thread of the process inherits the block, those that libraries start for
// themselves included, so no signal can reach a thread that would apply the default action
// and end the process with a signal status in the middle of, or right after, the orderly
// shutdown. Must be made before the process starts any thread.
class ConsoleScope {
 public:
  explicit ConsoleScope(boost::asio::any_io_executor ex);
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

  CancelScope& scope() { return scope_; }
  // Cancels the scope and ends the wait for a signal, so that the executor can run out of
  // work; signals stay absorbed.
  void finish();
  // Releases the signal notification. The signals stay blocked: one that comes while the
  // process winds down stays pending and never changes its exit status.
  void stop();

 private:
  CancelScope scope_;
  boost::asio::posix::stream_descriptor fd_;
  signalfd_siginfo info_{};
};

}  // namespace tw::gateway
