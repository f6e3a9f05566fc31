/*
 * Runs ReplayWindow through check and mark and compares the verdicts and the base left behind.
 * Checking only reports whether a counter is Fresh, Replayed or Old; marking records it and, when
 * it lies past the top, slides the window up. The table covers short sequences with gaps, jumps
 * and the top of the 64-bit range, and the second test slides a full window by chosen distances.
 */
#include "server/engine/replay_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using V = ReplayWindow::Verdict;

// Each step tests a counter, and marks it when it is fresh (as the engine does after a
// successful open).
struct Step {
  uint64_t counter;
  V expected;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Lowest counter the window still covers after the last step: the highest marked counter minus
  // 4095, or 0 while that would be negative. With 4150 marked it is 4150 - 4095 = 55.
  uint64_t base_after;
};

TEST(ReplayWindow, AcceptsEachCounterOnceInsideTheSlidingWindow) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {"in order, then a repeat", {{0, V::Fresh}, {1, V::Fresh}, {2, V::Fresh}, {1, V::Replayed}}, 0},
      {"top of a new window does not slide", {{4095, V::Fresh}, {0, V::Fresh}, {4095, V::Replayed}}, 0},
      {"one past the top slides by one", {{0, V::Fresh}, {4096, V::Fresh}, {0, V::Old}, {1, V::Fresh}}, 1},
      {"a jump leaves 4096 values behind it",
       {{10000, V::Fresh}, {5904, V::Old}, {5905, V::Fresh}, {5905, V::Replayed}, {10000, V::Replayed}},
       5905},
      {"reordered counters inside the window", {{7, V::Fresh}, {3, V::Fresh}, {5, V::Fresh}, {3, V::Replayed}}, 0},
      {"a jump beyond a whole window clears it",
       {{1, V::Fresh}, {100000, V::Fresh}, {1, V::Old}, {95905, V::Fresh}, {100000 - 4096, V::Old}},
       95905},
      {"slide across word boundaries keeps the surviving bits",
       {{4000, V::Fresh}, {4100, V::Fresh}, {4150, V::Fresh}, {4000, V::Replayed}, {4100, V::Replayed}, {4001, V::Fresh}},
       55},
      {"counters near the top of the range", {{kMax - 1, V::Fresh}, {kMax, V::Fresh}, {kMax, V::Replayed}, {kMax - 1, V::Replayed}},
       kMax - 4095},
  };
  for (const Case& c : cases) {
    ReplayWindow w;
    for (const Step& s : c.steps) {
      const V got = w.check(s.counter);
      EXPECT_EQ(got, s.expected) << c.name << ": counter " << s.counter;
      if (got == V::Fresh) w.mark(s.counter);
    }
    EXPECT_EQ(w.base(), c.base_after) << c.name;
  }
}

TEST(ReplayWindow, EveryShiftDistanceKeepsExactlyTheCountersStillInside) {
  // Mark every counter 0..4095, then slide by s; the survivors are exactly s..4095.
  for (uint64_t s : {1u, 63u, 64u, 65u, 127u, 128u, 1000u, 4095u, 4096u, 5000u}) {
    ReplayWindow w;
    for (uint64_t c = 0; c < 4096; ++c) w.mark(c);
    w.mark(4095 + s);
    EXPECT_EQ(w.base(), s) << "shift " << s;
    for (uint64_t c = s; c < 4096; ++c) {
      ASSERT_EQ(w.check(c), V::Replayed) << "shift " << s << " counter " << c;
    }
    // The values the slide uncovers must read as unmarked. The top, 4095 + s, is left out because
    // it was just marked. For s = 5000 nothing old survives, so this starts at 5000 and the loop
    // above does nothing.
    for (uint64_t c = std::max<uint64_t>(4096, s); c < 4095 + s; ++c) {
      ASSERT_EQ(w.check(c), V::Fresh) << "shift " << s << " counter " << c;
    }
    EXPECT_EQ(w.check(s - 1), V::Old);
  }
}

}  // namespace
}  // namespace corvane::receiver
