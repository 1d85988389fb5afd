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

// Free memory the allocator holds for reuse, in all arenas, in bytes (whether or not a trim
// has already given its pages back); negative where the allocator does not say. Costs a walk
// of the free lists, like a trim.
std::int64_t freeHeldBytes();

// When to give memory back, from figures sampled now and then (each control cycle): the
// resident size and, where the allocator tells, the free memory it holds. Trims once either
// has grown by more than `slack` over where the last trim (or the lowest sample since) left
// it. The resident size alone misses the end of a burst that a trim during it could not give
// back: the memory was in use then, and freeing it later leaves the resident size where it
// was; the free memory held shows it. Growth that a trim cannot undo becomes the new base, so
// a process at rest is not trimmed again and again.
class TrimPolicy {
 public:
  explicit TrimPolicy(std::int64_t slack = std::int64_t{2} << 20) : slack_(slack) {}

  // True: trim now, then report the figures after it with trimmed().
  bool observe(std::int64_t resident, std::int64_t freeHeld = -1) {
    const bool grown = resident_.grew(resident, slack_);
    return free_.grew(freeHeld, slack_) || grown;
  }
  void trimmed(std::int64_t resident, std::int64_t freeHeld = -1) {
    resident_.base = resident;
    free_.base = freeHeld;
  }

 private:
  struct Figure {
    std::int64_t base = -1;
    // Whether `v` passed the base by more than `slack`; a lower `v` becomes the base.
    bool grew(std::int64_t v, std::int64_t slack) {
      if (v < 0) return false;
      if (base < 0 || v < base) {
        base = v;
        return false;
      }
      return v > base + slack;
    }
  };
  const std::int64_t slack_;
  Figure resident_, free_;
};

}  // namespace tw
