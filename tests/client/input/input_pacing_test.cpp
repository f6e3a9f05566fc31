#include "client/input/input_pacing.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvane::input_handler {
namespace {

TEST(InputPacing, IntervalIsTruncatedAndCappedAtOneHundredMilliseconds) {
  struct Case {
    size_t chunk;
    uint64_t rate;
    int64_t us;
  };
  const Case cases[] = {
      {1104, 1'000'000, 8832},
      {1104, 5'000'000, 1766},  // 1766.4 truncated
      {1104, 88'320, 100'000},  // exactly the cap: no capping
      {1104, 88'319, 100'000},  // 100001 capped
      {1102, 1'000'000, 8816},
      {1104, 0, 100'000},       // no rate: the cap
      {1104, 1, 100'000},
      {0, 1'000'000, 0},
      {1102, UINT64_MAX, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compute_pacing_interval(c.chunk, c.rate).count(), c.us) << c.chunk << " bytes at " << c.rate;
}

TEST(InputPacing, FileRateFollowsThePathsUpToTheTarget) {
  struct Case {
    uint64_t target, aggregate, last;
    uint64_t rate;
    bool changed, capped;
  };
  const Case cases[] = {
      {1'000'000, 0, 1'000'000, 1'000'000, false, false},        // no path rate yet: the target
      {1'000'000, 500'000, 1'000'000, 500'000, true, false},     // the paths carry less
      {1'000'000, 500'000, 500'000, 500'000, false, false},      // unchanged: nothing to do
      {1'000'000, 2'000'000, 500'000, 1'000'000, true, true},    // back to the target, capped
      {1'000'000, 2'000'000, 1'000'000, 1'000'000, false, false},
      {1'000'000, 0, 500'000, 1'000'000, true, false},           // rate unknown again
      {1'000'000, 1'000'000, 500'000, 1'000'000, true, false},   // equal is not capped
  };
  for (const Case& c : cases) {
    const FileRate r = next_file_rate(c.target, c.aggregate, c.last);
    EXPECT_EQ(r.rate_bps, c.rate) << c.aggregate << " after " << c.last;
    EXPECT_EQ(r.changed, c.changed) << c.aggregate << " after " << c.last;
    EXPECT_EQ(r.capped_to_target, c.capped) << c.aggregate << " after " << c.last;
  }
}

}  // namespace
}  // namespace corvane::input_handler
