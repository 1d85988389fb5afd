#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

constexpr std::int64_t MiB = 1 << 20;

// Each row: resident sizes sampled one control cycle apart, whether each one trims, and what
// a trim leaves behind.
TEST(TrimPolicy, TrimsOnlyAfterGrowthBeyondTheSlack) {
  struct Sample {
    std::int64_t resident;
    bool trims;
    std::int64_t after = 0;  // resident after the trim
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
  };
  for (const Case& c : cases) {
    TrimPolicy p;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      const Sample& s = c.samples[i];
      EXPECT_EQ(p.observe(s.resident), s.trims) << c.name << ", sample " << i;
      if (s.trims) p.trimmed(s.after);
    }
  }
}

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
