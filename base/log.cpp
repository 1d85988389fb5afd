#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace tw::log {
namespace {

std::mutex mu;
int out_fd = STDERR_FILENO;

}  // namespace

void redirect(int fd) {
  std::lock_guard lock(mu);
  out_fd = fd;
}

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(len + message.size() + 1);
  text.append(stamp, len).append(message).push_back('\n');

  std::lock_guard lock(mu);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(out_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tw::log
