#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tw {
namespace {

constexpr std::int64_t MiB = 1 << 20;

// Each row: figures sampled one control cycle apart (the resident size and, where the
// allocator tells, the free memory it holds), whether each one trims, and what a trim leaves
// behind.
TEST(TrimPolicy, TrimsOnlyAfterGrowthBeyondTheSlack) {
  struct Sample {
    std::int64_t resident;
    bool trims;
    std::int64_t after = 0;  // resident after the trim
    std::int64_t free = -1;  // held by the allocator, before and after a trim alike
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"at rest", {{10 * MiB, false}, {10 * MiB, false}, {11 * MiB, false}}},
      {"a burst given back",
       {{10 * MiB, false}, {40 * MiB, true, 11 * MiB}, {11 * MiB, false}, {12 * MiB, false}}},
      {"growth a trim cannot undo is not trimmed again",
       {{10 * MiB, false},
        {30 * MiB, true, 29 * MiB},
        {29 * MiB, false},
        {30 * MiB, false},
        {32 * MiB, true, 31 * MiB}}},
      {"the base follows the size down",
       {{20 * MiB, false}, {12 * MiB, false}, {15 * MiB, true, 12 * MiB}}},
      {"an unknown size never trims", {{-1, false}, {-1, false}}},
      // Trimmed while the burst held its memory; its end frees that memory, and the
      // resident size alone would not show it.
      {"a burst that ends after a trim during it",
       {{10 * MiB, false, 0, 1 * MiB},
        {14 * MiB, true, 14 * MiB, 1 * MiB},
        {14 * MiB, true, 10 * MiB, 5 * MiB},
        {10 * MiB, false, 0, 5 * MiB},
        {10 * MiB, false, 0, 5 * MiB}}},
      {"free memory taken again and freed again",
       {{10 * MiB, false, 0, 4 * MiB},
        {12 * MiB, false, 0, 1 * MiB},
        {12 * MiB, false, 0, 3 * MiB},
        {12 * MiB, true, 10 * MiB, 4 * MiB}}},
  };
  for (const Case& c : cases) {
    TrimPolicy p;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      const Sample& s = c.samples[i];
      EXPECT_EQ(p.observe(s.resident, s.free), s.trims) << c.name << ", sample " << i;
      if (s.trims) p.trimmed(s.after, s.free);
    }
  }
}

// The sanitizers bring allocators of their own, which glibc's figures do not see.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What the allocator holds free grows when memory is freed. A trim gives its pages back to
// the system, while the allocator still holds it for reuse: the figure stays.
TEST(FreeHeldBytes, SeesFreedMemoryBeforeAndAfterATrim) {
  // Many small blocks, below the size that the allocator maps and unmaps on its own, and one
  // after them that stays, so that the freed ones are held rather than cut off the heap's top.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 4096; ++i) blocks.push_back(std::make_unique<char[]>(4000));
  auto fence = std::make_unique<char[]>(4000);
  const std::int64_t held = freeHeldBytes();
  ASSERT_GE(held, 0);
  blocks.clear();
  const std::int64_t freed = freeHeldBytes();
  EXPECT_GE(freed, held + 8 * MiB) << held;
  const std::int64_t resident = residentBytes();
  releaseFreeMemory();
  EXPECT_GE(freeHeldBytes(), held + 8 * MiB) << fence.get();
  EXPECT_LE(residentBytes(), resident - 8 * MiB);
}
#endif

#if defined(__linux__)
TEST(ResidentBytes, SeesTouchedMemory) {
  const std::int64_t before = residentBytes();
  ASSERT_GT(before, 0);
  std::vector<char> block(32 * MiB, 'x');
  EXPECT_GE(residentBytes(), before + 16 * MiB) << block[12345];
}
#endif

}  // namespace
}  // namespace tw
