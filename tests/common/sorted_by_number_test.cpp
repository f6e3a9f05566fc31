#include "common/sorted_by_number.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <set>

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

// Against std::lower_bound over the whole sequence: dense runs, runs with holes, numbers
// near 0 and 2^32 - 1, and every number in and around the stored span.
TEST(SortedByNumber, FindsWhatAFullBinarySearchFinds) {
  struct Case { uint32_t first; uint32_t span; uint32_t missing_pct; };
  for (const Case c : {Case{0, 1, 0}, Case{0, 500, 0}, Case{1000, 500, 3}, Case{7, 3000, 50},
                       Case{4294967295u - 600u, 600, 10}, Case{4294967295u - 40u, 40, 90}}) {
    std::mt19937 rng(c.first ^ c.span ^ c.missing_pct);
    std::deque<uint32_t> items;
    for (uint64_t n = c.first; n <= uint64_t(c.first) + c.span && n <= UINT32_MAX; ++n)
      if (rng() % 100 >= c.missing_pct) items.push_back(uint32_t(n));
    std::set<uint64_t> probes = {0, UINT32_MAX};
    for (int64_t d = -3; d <= int64_t(c.span) + 3; ++d) {
      const int64_t n = int64_t(c.first) + d;
      if (n >= 0 && n <= int64_t(UINT32_MAX)) probes.insert(uint64_t(n));
    }
    for (const uint64_t p : probes) {
      const uint32_t n = uint32_t(p);
      const auto got = lower_bound_by_number(items, n, [](uint32_t x) { return x; });
      ASSERT_EQ(got - items.begin(), std::lower_bound(items.begin(), items.end(), n) - items.begin())
          << "first " << c.first << " number " << n;
    }
  }
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane
