#include "base/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace tw {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::int64_t freeHeldBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  // Free chunks of every arena, the top of each included.
  return static_cast<std::int64_t>(::mallinfo2().fordblks);
#else
  return -1;
#endif
}

std::int64_t residentBytes() {
#if defined(__linux__)
  // The second field of statm: resident pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  long long size = 0, resident = 0;
  if (std::sscanf(buf, "%lld %lld", &size, &resident) != 2) return -1;
  return resident * ::sysconf(_SC_PAGESIZE);
#else
  return -1;
#endif
}

}  // namespace tw
