/*
 * Pins the numeric edges of sender id hand-out, cost and budget arithmetic, and the interleaver
 * clamp. The sender id checks share one counter, so their order matters; the other checks are
 * independent calls on literal values.
 */
#include "client/controller/path_table.hpp"

#include <gtest/gtest.h>

namespace corvane::controller {
namespace CORVANE_TEST_FILE_ID {

TEST(PathTable, StickySenderIdsPerPathIdentityWrapAfter255) {
  SenderIds ids;
  EXPECT_EQ(ids.sticky("usb:1-1"), 1);
  EXPECT_EQ(ids.sticky("usb:1-2"), 2);
  EXPECT_EQ(ids.sticky("usb:1-1"), 1);  // the same identity asks for the same id again
  for (int i = 3; i <= 255; ++i) EXPECT_EQ(ids.sticky("name:x" + std::to_string(i)), i);
  EXPECT_EQ(ids.sticky("name:wrapped"), 1);  // never 0
  // next() draws from the same counter as sticky(), so it continues after the wrapped 1.
  EXPECT_EQ(ids.next(), 2);
}

TEST(PathTable, CostTierAndFecBudget) {
  EXPECT_EQ(cost_tier(7.0), 7000u);
  EXPECT_EQ(cost_tier(0.0005), 1u);  // half away from zero
  EXPECT_EQ(cost_tier(0.0), 0u);
  EXPECT_EQ(cost_tier(-3.0), 0u);
  // Infinity gives 0, whereas a finite value too large for the type saturates at the maximum.
  EXPECT_EQ(cost_tier(std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(cost_tier(1e300), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(fec_budget_bps(1'000'000, 30), 100'000u);
  EXPECT_EQ(fec_budget_bps(1'000'000, 0), 0u);
  // The expected value is that of a product capped at the maximum before the division by 300, not
  // a third of the rate.
  EXPECT_EQ(fec_budget_bps(std::numeric_limits<uint64_t>::max(), 100), std::numeric_limits<uint64_t>::max() / 300);
}

TEST(PathTable, InterleaverDepthFitsTheLatencyBudget) {
  struct Case {
    uint8_t requested;
    uint64_t min_jb_ms;
    uint32_t hold_ms;
    uint16_t block;
    uint64_t pacing_bps;
    const char* mode;
    uint8_t effective;
    bool clamped;
  };
  // The slack is min_jb_ms less 15 ms and the hold: 300 - 15 - 50 = 235, and 235 / 96 + 1 = 3 in
  // whole numbers. A request of 0 becomes 1 without counting as clamped.
  const Case cases[] = {
      {4, 50, 50, 8, 1'000'000, "block", 1, true},            // budget 35 ms < hold 50 ms
      {4, 2000, 50, 8, 1'000'000, "block", 4, false},         // block 96 ms, slack 1935 ms
      {4, 2000, 50, 8, 1'000'000, "sliding_window", 1, true}, // sliding window never interleaves
      {4, 2000, 50, 8, 100'000'000, "block", 4, false},       // block time rounds to 0
      {8, 300, 50, 8, 1'000'000, "block", 3, true},           // slack 235 / 96 + 1
      {4, 2000, 50, 8, 0, "block", 1, true},                  // no pacing rate
      {0, 2000, 50, 8, 1'000'000, "block", 1, false},
      {1, 2000, 50, 8, 1'000'000, "sliding_window", 1, false},
  };
  for (const Case& c : cases) {
    const InterleaverDepth d = clamp_interleaver(c.requested, c.min_jb_ms, c.hold_ms, c.block, c.pacing_bps, c.mode);
    // The cast prints the depth as a number; a uint8_t would stream as a character.
    EXPECT_EQ(d.effective, c.effective) << int(c.requested) << " " << c.min_jb_ms << " " << c.mode;
    EXPECT_EQ(d.clamped, c.clamped) << int(c.requested) << " " << c.min_jb_ms << " " << c.mode;
  }
}

}  // namespace
}  // namespace corvane::controller
