// Path pacing: the token bucket and the pause, with time moved by hand.
#include "client/path/path_pacing.hpp"

#include <gtest/gtest.h>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kStart = 1'000'000'000;

TEST(PathPacing, RefillAddsRateTimesElapsedTime) {
  PathPacer p(kStart);
  EXPECT_EQ(p.refill(1'000'000, kStart + 8'832), 1u);
  EXPECT_EQ(p.tokens(), 1104.0);  // exactly one unit at 1 Mbit/s
  p.spend(1);
  EXPECT_EQ(p.tokens(), 0.0);
  // Below one unit the burst is still 1, and spending it leaves the bucket at 0.
  EXPECT_EQ(p.refill(1'000'000, kStart + 8'832 + 4'000), 1u);
  EXPECT_EQ(p.tokens(), 500.0);
  p.spend(1);
  EXPECT_EQ(p.tokens(), 0.0);
  p.spend(0);
  // After a long stall the bucket holds 15 units and the burst is 15.
  EXPECT_EQ(p.refill(1'000'000, kStart + 5'000'000), 15u);
  EXPECT_EQ(p.tokens(), 16'560.0);
  p.spend(4);
  EXPECT_EQ(p.tokens(), 16'560.0 - 4 * 1104.0);
  // A clock that reads earlier adds nothing; a zero rate counts as 1 bit/s.
  EXPECT_EQ(p.refill(1'000'000, kStart), 11u);
  EXPECT_EQ(p.refill(0, kStart + 8'000'000), 11u);
  EXPECT_EQ(p.tokens(), 16'560.0 - 4 * 1104.0 + 1.0);
}

TEST(PathPacing, PauseIsOneUnitAtTheRateCappedAt100ms) {
  const struct {
    uint64_t pacing_bps;
    uint64_t rate, computed, sleep;
    bool capped;
  } cases[] = {
      {1'000'000, 1'000'000, 8'832, 8'832, false},
      {10'000'000, 10'000'000, 883, 883, false},
      {88'320, 88'320, 100'000, 100'000, false},
      {88'319, 88'319, 100'001, 100'000, true},
      {0, 1, 8'832'000'000, 100'000, true},
  };
  for (const auto& c : cases) {
    const PacingPause p = pacing_pause(c.pacing_bps);
    EXPECT_EQ(p.rate_bps, c.rate) << c.pacing_bps;
    EXPECT_EQ(p.computed_pause_us, c.computed) << c.pacing_bps;
    EXPECT_EQ(p.sleep_us, c.sleep) << c.pacing_bps;
    EXPECT_EQ(p.capped, c.capped) << c.pacing_bps;
  }
}

TEST(PathPacing, ProbeFillTopsUpADryBurst) {
  EXPECT_EQ(probe_fill_count(true, true, 15, 0), 15u);
  EXPECT_EQ(probe_fill_count(true, true, 15, 6), 9u);
  EXPECT_EQ(probe_fill_count(true, false, 15, 6), 0u);
  EXPECT_EQ(probe_fill_count(false, true, 15, 6), 0u);
  EXPECT_EQ(probe_fill_count(true, true, 5, 5), 0u);
  const Bytes& zeros = probe_fill_payload();
  ASSERT_EQ(zeros.size(), 1104u);
  for (uint8_t b : zeros.span()) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace corvane::sender
