#include "common/sorted_by_number.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <vector>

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

// After an anchor move the items are sorted from the new anchor, none lost or added, for
// moves forward and back, small and about half the number space, across 0.
TEST(SortedByNumber, MovingTheAnchorKeepsTheItemsSortedFromIt) {
  std::mt19937 rng(27);
  for (const uint32_t to_offset : {1u, 100u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFF00u, 0xFFFFFFFFu}) {
    uint32_t anchor = 0xFFFFFFF0u;
    std::deque<uint32_t> items;
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 300; ++i) numbers.push_back(uint32_t(rng()) % 4 == 0 ? uint32_t(rng()) : anchor + rng() % 600);
    std::sort(numbers.begin(), numbers.end(), [&](uint32_t a, uint32_t b) { return a - anchor < b - anchor; });
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    items.assign(numbers.begin(), numbers.end());
    const uint32_t to = anchor + to_offset;
    move_anchor(items, anchor, to, [](uint32_t x) { return x; });
    ASSERT_EQ(anchor, to);
    ASSERT_EQ(items.size(), numbers.size()) << to_offset;
    for (size_t i = 1; i < items.size(); ++i)
      ASSERT_LT(items[i - 1] - to, items[i] - to) << "not sorted from the anchor, move " << to_offset;
    std::sort(numbers.begin(), numbers.end());
    std::vector<uint32_t> kept(items.begin(), items.end());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept, numbers) << to_offset;
  }
}

// An item that counts how often it was moved from one place in the deque to another.
struct Held {
  uint32_t n;
  int moves = 0;
  explicit Held(uint32_t number) : n(number) {}
  Held(Held&& o) noexcept : n(o.n), moves(o.moves + 1) {}
  Held& operator=(Held&& o) noexcept {
    n = o.n;
    moves = o.moves + 1;
    return *this;
  }
};

// A move past every item, either way, is a whole turn of the order: every item goes from one
// end to the other exactly once, the move ends, and the items keep their order (the
// stream's numbers all lay between the old and the new anchor). Each case crosses the u32
// wrap, with items on both sides of it, forward and back, by a little and by almost half the
// number space.
TEST(SortedByNumber, MovingTheAnchorPastEveryItemEnds) {
  struct Case { uint32_t anchor; uint32_t to; };
  for (const Case c : {Case{0xFFFFFFF0u, 0x100u}, Case{0xFFFFFFF0u, 0x7FFFFFEFu}, Case{0x100u, 0xFFFFFFF0u},
                       Case{0x7FFFFF00u, 0xFFFFFFF0u}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.anchor << "->" << c.to);
    std::deque<Held> items;
    for (uint32_t n = 0xFFFFFFF8u, i = 0; i < 17; ++n, ++i) items.emplace_back(n);  // ...FFFFFFF8 to 8
    for (size_t i = 1; i < items.size(); ++i) ASSERT_LT(items[i - 1].n - c.anchor, items[i].n - c.anchor);
    uint32_t anchor = c.anchor;
    move_anchor(items, anchor, c.to, [](const Held& h) { return h.n; });
    EXPECT_EQ(anchor, c.to);
    ASSERT_EQ(items.size(), 17u);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].n, 0xFFFFFFF8u + uint32_t(i));
      EXPECT_EQ(items[i].moves, 1) << "item " << items[i].n;
    }
  }
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane
