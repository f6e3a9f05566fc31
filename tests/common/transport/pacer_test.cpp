// The pacer sleeps for real; bounds are loose enough for a loaded CI machine, tight enough
// to tell "returned at once" from "slept an interval".
#include "common/transport/pacer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/transport/clock.hpp"

namespace corvane::transport {
namespace CORVANE_TEST_FILE_ID {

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
  // The clock starts before the pacer does: a pause between the two (a loaded machine) is
  // time the pacer rightly counts as spent, so it must not shorten what the test expects.
  const uint64_t start = now_us();
  Pacer p(10ms);
  for (int i = 0; i < 10; ++i) pace_send(p);
  const uint64_t took = now_us() - start;
  EXPECT_GE(took, 100'000u);
  EXPECT_LT(took, 300'000u);
}

// A clock that only moves when the pacer sleeps or the test says so; each sleep can be
// made to wake late, as a loaded machine's do.
struct FakeClock {
  std::chrono::nanoseconds t{1'000'000'000};
  std::vector<std::chrono::nanoseconds> late;  // lateness of the next sleeps, in order
  std::vector<std::chrono::nanoseconds> sleeps;  // what the pacer asked for
  PaceClock clock() {
    return PaceClock{[](void* c) { return static_cast<FakeClock*>(c)->t; },
                     [](void* c, std::chrono::nanoseconds d) {
                       auto* f = static_cast<FakeClock*>(c);
                       f->sleeps.push_back(d);
                       f->t += d;
                       if (!f->late.empty()) {
                         f->t += f->late.front();
                         f->late.erase(f->late.begin());
                       }
                     },
                     this};
  }
  Pacer pacer(std::chrono::nanoseconds interval) {
    Pacer p(interval);
    p.last = t;
    return p;
  }
};

TEST(Pacer, LateWakeUpIsMadeUpByTheFollowingCalls) {
  FakeClock f;
  const auto c = f.clock();
  Pacer p = f.pacer(10ms);
  const auto start = f.t;
  f.late = {4ms};
  pace_send(p, c);  // asked for 10 ms, woke after 14 ms
  EXPECT_EQ(p.accumulated, 4ms);
  pace_send(p, c);  // so the next sleeps only 6 ms
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::nanoseconds>{10ms, 6ms}));
  EXPECT_EQ(f.t - start, 20ms) << "two calls, two intervals";
  // Late wake-ups throughout: the mean rate holds, each call's lateness is paid back by
  // the next (a lateness beyond an interval makes the next call return at once).
  f.late = {3ms, 12ms, 1ms, 0ms, 7ms, 25ms, 2ms, 0ms};
  for (int i = 0; i < 8; ++i) pace_send(p, c);
  for (int i = 0; i < 4; ++i) pace_send(p, c);
  EXPECT_EQ(f.t - start - p.accumulated, 140ms) << "fourteen calls, fourteen intervals";
  EXPECT_LT(p.accumulated, 10ms);
}

TEST(Pacer, StallPaysWholeIntervalsThenSleepsTheRemainder) {
  FakeClock f;
  const auto c = f.clock();
  Pacer p = f.pacer(10ms);
  f.t += 35ms;  // the caller stalled
  for (auto left : {25ms, 15ms, 5ms}) {
    pace_send(p, c);
    EXPECT_EQ(p.accumulated, left);
  }
  EXPECT_TRUE(f.sleeps.empty()) << "three calls are paid by the 35 ms surplus";
  pace_send(p, c);
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::nanoseconds>{5ms});
  EXPECT_EQ(p.accumulated, 0ns);
  // A surplus of many intervals is not capped: each of them is a call that returns at once.
  f.t += 1000ms;
  for (int i = 0; i < 100; ++i) pace_send(p, c);
  EXPECT_EQ(f.sleeps.size(), 1u);
  pace_send(p, c);
  EXPECT_EQ(f.sleeps.size(), 2u);
}

TEST(Pacer, ResetForgetsTheSurplus) {
  Pacer p(10ms);
  p.accumulated = 500ms;
  p.reset();
  EXPECT_EQ(p.accumulated, 0ns);
}

TEST(Pacer, ZeroIntervalNeverSleeps) {
  Pacer p(0ns);
  const uint64_t start = now_us();
  for (int i = 0; i < 10000; ++i) pace_send(p);
  EXPECT_LT(now_us() - start, 300'000u);  // 10,000 sleeps of even 50 µs would take 500 ms
}

TEST(PreciseSleep, SleepsAtLeastTheDuration) {
  for (auto d : {200us, 2000us}) {
    const uint64_t start = now_us();
    precise_sleep(d);
    const uint64_t took = now_us() - start;
    EXPECT_GE(took, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
    EXPECT_LT(took, 200'000u);
  }
}

}  // namespace
}  // namespace corvane::transport
