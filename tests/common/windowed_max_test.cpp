// The windowed maximum on a fake clock: what it answers at the window's edge, and what bounds
// its memory when the window is long.
#include "common/windowed_max.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint64_t kSec = 1'000'000;

TEST(WindowedMax, TheHighestSampleOfTheWindow) {
  // (time after kT0, value) added, then (time asked, answer).
  using Samples = std::vector<std::pair<uint64_t, uint64_t>>;
  const struct {
    const char* name;
    Samples added;
    uint64_t asked_at;
    uint64_t expect;
  } cases[] = {
      {"nothing added", {}, 0, 0},
      {"one sample, exactly the window old", {{0, 7}}, 10 * kSec, 7},
      {"one sample, a microsecond beyond", {{0, 7}}, 10 * kSec + 1, 0},
      {"a later lower one outlives the higher", {{0, 9}, {4 * kSec, 5}}, 12 * kSec, 5},
      {"a later higher one replaces the lower", {{0, 5}, {4 * kSec, 9}}, 5 * kSec, 9},
      {"equal values: the later one counts", {{0, 5}, {4 * kSec, 5}}, 13 * kSec, 5},
      {"falling values: the highest still in the window", {{0, 9}, {3 * kSec, 8}, {6 * kSec, 7}}, 11 * kSec, 8},
      {"all gone", {{0, 9}, {3 * kSec, 8}}, 14 * kSec, 0},
  };
  for (const auto& c : cases) {
    WindowedMax m(10 * kSec);
    for (const auto& [at, v] : c.added) m.add(kT0 + at, v);
    EXPECT_EQ(m.max(kT0 + c.asked_at), c.expect) << c.name;
  }
}

// A window far longer than the samples' spacing holds no more than its slots, however the
// values move, and a value merged into its slot's sample counts at most one slot longer.
TEST(WindowedMax, MemoryIsBoundedByTheSlotsWhateverTheWindow) {
  for (const uint64_t window_us : {uint64_t(10 * kSec), uint64_t(1'000'000'000ULL * kSec)}) {
    WindowedMax m(window_us);
    uint64_t t = kT0;
    for (uint64_t i = 0; i < 200'000; ++i, t += 5'000) {
      m.add(t, 1'000'000'000 - i);  // ever falling: each one may become the highest
      ASSERT_LE(m.size(), WindowedMax::kSlots + 2) << window_us << " after " << i;
    }
    // Over the last window the highest is the oldest one still in it, or one up to a slot
    // older that was merged into a later sample.
    const uint64_t slot = window_us / WindowedMax::kSlots;
    const uint64_t span = t - 5'000 - kT0;
    const uint64_t oldest_in = span > window_us ? (span - window_us) / 5'000 : 0;
    EXPECT_GE(m.max(t - 5'000), 1'000'000'000 - oldest_in) << window_us;
    EXPECT_LE(m.max(t - 5'000), 1'000'000'000 - oldest_in + slot / 5'000 + 1) << window_us;
  }
  // A value merged with a later one of its slot lasts that slot at most beyond its time.
  WindowedMax m(64 * kSec);  // slots of 1 s
  m.add(kT0, 9);
  m.add(kT0 + 900'000, 1);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.max(kT0 + 64 * kSec + 900'000), 9u);
  EXPECT_EQ(m.max(kT0 + 64 * kSec + 900'001), 0u);
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane
