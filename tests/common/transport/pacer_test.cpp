// The pacer sleeps for real; bounds are loose enough for a loaded CI machine, tight enough
// to tell "returned at once" from "slept an interval".
#include "common/transport/pacer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/transport/clock.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

TEST(Clock, NeverDecreases) {
  uint64_t prev = now_us();
  for (int i = 0; i < 100000; ++i) {
    const uint64_t t = now_us();
    ASSERT_GE(t, prev);
    prev = t;
  }
}

TEST(Clock, MicrosBetween) {
  EXPECT_EQ(micros_between({5, 999'999'999}, {6, 1'000}), 1u);  // 1001 ns
  EXPECT_EQ(micros_between({5, 0}, {7, 500'000}), 2'000'500u);
  EXPECT_EQ(micros_between({7, 0}, {5, 0}), 0u);
}

TEST(Pacer, TightLoopReturnsAboutEveryInterval) {
  Pacer p(10ms);
  const uint64_t start = now_us();
  for (int i = 0; i < 10; ++i) pace_send(p);
  const uint64_t took = now_us() - start;
  EXPECT_GE(took, 95'000u);
  EXPECT_LT(took, 200'000u);
}

TEST(Pacer, StallIsMadeUpThenSleepsTheRemainder) {
  // Checked through the pacer's own accounting rather than wall time, so a descheduled test
  // thread on a loaded machine cannot make it fail: a call that sleeps leaves nothing
  // accumulated, a call paid by surplus leaves the rest of the surplus.
  Pacer p(10ms);
  std::this_thread::sleep_for(35ms);
  pace_send(p);
  EXPECT_GE(p.accumulated, 25ms);
  pace_send(p);
  EXPECT_GE(p.accumulated, 15ms);
  pace_send(p);
  EXPECT_GE(p.accumulated, 5ms) << "three calls are paid by the 35 ms surplus";
  const auto left = p.accumulated;
  const uint64_t t3 = now_us();
  pace_send(p);
  const uint64_t t4 = now_us();
  // The fourth call sleeps the remainder, unless the thread was descheduled long enough
  // between the calls to pay for it again; then the new surplus is what is left.
  if (p.accumulated == 0ns && left < 10ms) {
    // Signed: a remainder under 1 ms must not wrap the bound around.
    EXPECT_GE(int64_t(t4 - t3), int64_t(std::chrono::duration_cast<std::chrono::microseconds>(10ms - left).count()) - 1000);
  } else {
    EXPECT_LT(p.accumulated, std::chrono::microseconds(t4 - t3) + left) << "surplus only from elapsed time";
  }
}

TEST(Pacer, ZeroIntervalNeverSleeps) {
  Pacer p(0ns);
  const uint64_t start = now_us();
  for (int i = 0; i < 10000; ++i) pace_send(p);
  EXPECT_LT(now_us() - start, 100'000u);
}

TEST(PreciseSleep, SleepsAtLeastTheDuration) {
  for (auto d : {200us, 2000us}) {
    const uint64_t start = now_us();
    precise_sleep(d);
    const uint64_t took = now_us() - start;
    EXPECT_GE(took, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
    EXPECT_LT(took, 50'000u);
  }
}

}  // namespace
}  // namespace corvane::transport
