/*
 * Provides console hosting: runPlatformService leaves the routine to the caller, and ConsoleScope
 * turns SIGINT or SIGTERM into a cancelled scope. The constructor blocks both signals before
 * opening the descriptor and then starts a single read, and stop() goes through finish() before it
 * closes the descriptor.
 */
#include "gateway/service.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/buffer.hpp>

namespace tw::gateway {

std::pair<bool, boost::system::error_code> runPlatformService(const GatewayRoutine&) {
  return {false, {}};
}

namespace {

sigset_t consoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

ConsoleScope::ConsoleScope(boost::asio::any_io_executor ex) : scope_(ex), fd_(ex) {
  const sigset_t set = consoleSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    // Without a descriptor the signals keep their default action: an interrupt still ends
    // the process, only not in order.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  fd_.assign(fd);
  fd_.async_read_some(boost::asio::buffer(&info_, sizeof info_),
                      [this](const boost::system::error_code& ec, std::size_t) {
                        // A read ended by finish() arrives here with an error, after finish() has
                        // already cancelled the scope.
                        if (!ec) scope_.cancel();
                      });
}

void ConsoleScope::finish() {
  scope_.cancel();
  boost::system::error_code ignored;
  fd_.cancel(ignored);
}

void ConsoleScope::stop() {
  finish();
  boost::system::error_code ignored;
  fd_.close(ignored);
}

}  // namespace tw::gateway
