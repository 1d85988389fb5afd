// Console hosting on POSIX systems: there is no service manager, and the console scope reads
// SIGINT and SIGTERM from a signal descriptor.
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "gateway/service.hpp"

namespace tw::gateway {

std::pair<bool, boost::system::error_code> runPlatformService(const GatewayRoutine&) {
  return {false, {}};
}

void notifyServiceManager(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(path);
  // Leaves room for a path's terminating zero, which the zeroed `addr` supplies.
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // In an abstract name every byte within the length counts, so passing sizeof addr would name a
  // different socket. "@foo" becomes a zero byte plus "foo", four bytes after the offset.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 size);
  ::close(fd);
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
  // The pending read writes here after the constructor has returned, so the buffer cannot be a
  // local.
  signalfd_siginfo info{};
};

ConsoleScope::ConsoleScope(boost::asio::any_io_executor ex)
    : scope_(ex), platform_(std::make_unique<Platform>(ex)) {
  const sigset_t set = consoleSignals();
  sigset_t previous;
  // Blocked before the descriptor exists: a signal arriving in between stays pending and is read
  // from it, instead of ending the process.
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
                                  // When finish() or stop() ends the wait, no stopping notice is
                                  // sent and `this` is not touched.
                                  if (ec) return;
                                  // Sent before the cancellation, so the manager is told before
                                  // the routine starts to stop.
                                  notifyServiceManager("STOPPING=1");
                                  scope_.cancel();
                                });
}

// Defined here because unique_ptr needs the complete Platform to delete it.
ConsoleScope::~ConsoleScope() = default;

// The error_code overloads matter here and in stop(): if the constructor got no descriptor, the
// failure lands in `ignored` instead of being thrown.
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
