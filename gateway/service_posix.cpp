// Console hosting on POSIX systems: there is no service manager, and the console scope reads
// SIGINT and SIGTERM from a signal descriptor.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "gateway/service.hpp"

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

struct ConsoleScope::Platform {
  explicit Platform(boost::asio::any_io_executor ex) : fd(std::move(ex)) {}
  boost::asio::posix::stream_descriptor fd;
  signalfd_siginfo info{};
};

ConsoleScope::ConsoleScope(boost::asio::any_io_executor ex)
    : scope_(ex), platform_(std::make_unique<Platform>(ex)) {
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
  platform_->fd.assign(fd);
  platform_->fd.async_read_some(boost::asio::buffer(&platform_->info, sizeof platform_->info),
                                [this](const boost::system::error_code& ec, std::size_t) {
                                  if (!ec) scope_.cancel();
                                });
}

ConsoleScope::~ConsoleScope() = default;

void ConsoleScope::finish() {
  scope_.cancel();
  boost::system::error_code ignored;
  platform_->fd.cancel(ignored);
}

void ConsoleScope::stop() {
  finish();
  boost::system::error_code ignored;
  platform_->fd.close(ignored);
}

}  // namespace tw::gateway
