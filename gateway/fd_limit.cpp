#include "gateway/fd_limit.hpp"

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace tw::gateway {

namespace {
// Beyond any real need, and a bound when the hard limit is "unlimited" (which the kernel
// refuses as a soft limit).
constexpr std::uint64_t kCeiling = std::uint64_t{1} << 20;
}  // namespace

std::uint64_t raiseDescriptorLimit() {
#ifdef _WIN32
  return kCeiling;  // sockets are handles without a per-process count limit
#else
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return kCeiling;
  // A hard limit above the kernel's own ceiling (nr_open) is refused as a soft limit; the
  // ceiling is the next best.
  for (rlim_t want : {lim.rlim_max, std::min<rlim_t>(lim.rlim_max, kCeiling)}) {
    if (want == RLIM_INFINITY || want <= lim.rlim_cur) continue;
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;
  }
  return lim.rlim_cur;
#endif
}

std::size_t streamBudgetFor(std::uint64_t limit) {
  limit = std::min(limit, kCeiling);
  return limit > kDescriptorReserve ? static_cast<std::size_t>(limit - kDescriptorReserve) : 0;
}

}  // namespace tw::gateway
