#include "server/descriptors.hpp"

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tw::server {

#ifdef _WIN32
// Sockets are handles there, bounded by memory rather than by a per-process table.
std::size_t descriptorLimit() {
  return std::size_t{1} << 16;
}

std::size_t raiseDescriptorLimit() {
  return descriptorLimit();
}
#else
std::size_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                      : static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // Some systems refuse a hard limit of "infinity" as a soft one; the limit stays then.
    ::setrlimit(RLIMIT_NOFILE, &want);
  }
  return descriptorLimit();
}
#endif

DescriptorBudget::DescriptorBudget(std::size_t limit, std::size_t reserve)
    : limit_(limit), reserve_(std::min(reserve, limit)) {}

DescriptorBudget DescriptorBudget::forProcess() {
  const std::size_t limit = descriptorLimit();
  const std::size_t reserve = std::min(std::max<std::size_t>(limit / 8, 64), limit / 2);
  return DescriptorBudget(limit, reserve);
}

bool DescriptorBudget::take(std::size_t n) {
  std::size_t now = used_.load(std::memory_order_relaxed);
  do {
    if (now + n > limit_ - reserve_) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void DescriptorBudget::give(std::size_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace tw::server
