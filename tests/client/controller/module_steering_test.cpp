// Module bitrate steering: the first set_bitrate once every path is confirmed, then only
// changes of more than 25 % from the value last sent.
#include "client/controller/module_steering.hpp"

#include <gtest/gtest.h>

namespace corvane::controller {
namespace CORVANE_TEST_FILE_ID {

PathWalk walk(uint64_t aggregate, size_t paths = 2, bool confirmed = true) { return {aggregate, paths, confirmed}; }

TEST(ModuleSteering, FollowsTheUsableRateWithTheQuarterRule) {
  ModuleBitrateSteering s;
  const uint64_t target = 4'000'000;
  EXPECT_EQ(s.step(target, walk(0, 0)), std::nullopt);                // no path at all
  EXPECT_EQ(s.step(target, walk(2'500'000, 2, false)), std::nullopt);  // one path still unconfirmed
  EXPECT_FALSE(s.initial_sent());
  EXPECT_EQ(s.step(target, walk(0)), std::nullopt);  // confirmed, but nothing usable yet
  EXPECT_FALSE(s.initial_sent());

  // (rate the paths carry, what is sent, if anything)
  const struct {
    uint64_t aggregate;
    std::optional<uint64_t> sent;
  } passes[] = {
      {2'500'000, 2'500'000},  // the initial send: 1.5 + 1.0 Mbit/s
      {2'500'000, {}},         // the same pass's check finds no change
      {3'200'000, 3'200'000},  // +28 %
      {3'900'000, {}},         // +21.9 %
      {5'000'000, {}},         // capped at the 4 Mbit/s target: +25 % exactly
      {2'300'000, 2'300'000},  // -28 %
      {0, {}},                 // nothing usable: nothing sent, memory kept
      {2'000'000, {}},         // -13 % from the last value sent
      {12'000'000, 4'000'000},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.aggregate);
    const auto got = s.step(target, walk(p.aggregate));
    ASSERT_EQ(got.has_value(), p.sent.has_value());
    if (got) {
      EXPECT_EQ(got->bitrate_bps, *p.sent);
    }
  }
  // Once started, steering goes on while a new path is unconfirmed.
  const auto down = s.step(target, walk(1'000'000, 3, false));
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->initial);
  EXPECT_EQ(down->from_bps, 4'000'000u);
  EXPECT_EQ(down->bitrate_bps, 1'000'000u);
}

TEST(ModuleSteering, InitialValueIsTheSmallerOfTargetAndCapacity) {
  ModuleBitrateSteering s;
  const auto first = s.step(3'000'000, walk(12'000'000, 3));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->initial);
  EXPECT_EQ(first->bitrate_bps, 3'000'000u);
  EXPECT_EQ(s.last_bitrate_bps(), 3'000'000u);
}

}  // namespace
}  // namespace corvane::controller
