// Giving freed memory back to the system. The allocator keeps what a burst of streams freed
// for reuse; an agent that then idles for days should return to its idle footprint.
#pragma once

#include <cstdint>

namespace tw {

// Returns the allocator's free pages to the system (every arena). Costs a walk of the free
// lists: call it now and then, not per operation.
void releaseFreeMemory();

// The process's resident memory in bytes; negative where the platform does not say.
std::int64_t residentBytes();

// When to give memory back, from the resident size sampled now and then (each control
// cycle): once it has grown by more than `slack` over where the last trim (or the lowest
// sample since) left it. Growth that a trim cannot undo becomes the new base, so a process
// at rest is not trimmed again and again.
class TrimPolicy {
 public:
  explicit TrimPolicy(std::int64_t slack = std::int64_t{2} << 20) : slack_(slack) {}

  // True: trim now, then report the size after it with trimmed().
  bool observe(std::int64_t resident) {
    if (resident < 0) return false;
    if (base_ < 0 || resident < base_) {
      base_ = resident;
      return false;
    }
    return resident > base_ + slack_;
  }
  void trimmed(std::int64_t resident) { base_ = resident; }

 private:
  const std::int64_t slack_;
  std::int64_t base_ = -1;
};

}  // namespace tw
