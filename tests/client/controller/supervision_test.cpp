#include "client/controller/supervision.hpp"

#include <gtest/gtest.h>

namespace corvane::supervision {
namespace CORVANE_TEST_FILE_ID {

TEST(Supervision, BackoffLadderGrowsPerTimeoutAndIsCapped) {
  struct Case {
    uint64_t base, max;
    std::vector<uint64_t> seconds;  // after timeouts 1, 2, 3, ...
  };
  const Case cases[] = {
      {60, 600, {60, 120, 300, 600, 600, 600}},
      {10, 600, {10, 20, 50, 100, 100}},
      {100, 300, {100, 200, 300, 300}},
      {0, 600, {0, 0, 0, 0}},
      {60, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "base " << c.base << " max " << c.max);
    BackoffTable t;
    uint64_t now = 1'000'000;
    for (size_t i = 0; i < c.seconds.size(); ++i) {
      const HandshakeBackoff b = arm_backoff(t, "usb:1-1", now, c.base, c.max);
      EXPECT_EQ(b.consecutive, i + 1);
      EXPECT_EQ(b.deadline_us, now + c.seconds[i] * 1'000'000) << "timeout #" << i + 1;
      now += 7'000'000;
    }
    EXPECT_EQ(t.size(), 1u);
  }
  // Each identity counts its own timeouts; clearing one (a confirmed handshake erases the
  // record) starts it again at the first rung.
  BackoffTable t;
  arm_backoff(t, "a", 0, 60, 600);
  arm_backoff(t, "a", 0, 60, 600);
  EXPECT_EQ(arm_backoff(t, "b", 0, 60, 600).consecutive, 1u);
  t.erase("a");
  EXPECT_EQ(arm_backoff(t, "a", 0, 60, 600).deadline_us, 60'000'000u);
  // A period beyond the clock saturates instead of wrapping.
  EXPECT_EQ(arm_backoff(t, "c", 5, UINT64_MAX / 2, UINT64_MAX).deadline_us, UINT64_MAX);
}

TEST(Supervision, HandshakeAndFeedbackWatchdogEdges) {
  constexpr uint64_t t0 = 50'000'000;
  struct Hs {
    uint64_t elapsed_us, timeout_s;
    bool timed_out;
  };
  const Hs hs[] = {
      {15'000'000, 15, false}, {15'000'001, 15, true}, {14'999'999, 15, false},
      {0, 0, false},           {1, 0, true},
  };
  for (const Hs& c : hs)
    EXPECT_EQ(handshake_timed_out(t0, t0 + c.elapsed_us, c.timeout_s), c.timed_out)
        << c.elapsed_us << " us, timeout " << c.timeout_s << " s";
  EXPECT_FALSE(handshake_timed_out(t0, t0 - 1'000'000, 0));  // a start in the future: no time passed

  struct Fb {
    uint64_t last, now;
    bool dead;
  };
  const Fb fb[] = {
      {t0, t0 + 4'999'999, false},
      {t0, t0 + 5'000'000, false},  // exactly 5 s keeps the path
      {t0, t0 + 5'000'001, true},
      {0, t0 + 60'000'000, false},  // never had feedback: not the watchdog's business
      {t0, 0, false},               // a clock reading 0 removes nothing
      {t0 + 1'000'000, t0, false},  // feedback stamped after this pass began
  };
  for (const Fb& c : fb) EXPECT_EQ(feedback_dead(c.last, c.now), c.dead) << c.last << " / " << c.now;
}

}  // namespace
}  // namespace corvane::supervision
