#include "client/input/input_pacing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/transport/pacer.hpp"

namespace corvane::input_handler {
namespace CORVANE_TEST_FILE_ID {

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

TEST(InputPacing, SourceSleepsInStepsOfEightMillisecondsOrSixteenChunks) {
  using std::chrono::microseconds;
  struct Case {
    int64_t wait_us, interval_us, sleep_us;
  };
  const Case cases[] = {
      {881, 881, 8000},      // 10 Mbit/s: one sleep for the chunks of 8 ms
      {100, 881, 8000},      // the rest of an interval: still a whole step
      {440, 440, 7040},      // 20 Mbit/s: sixteen chunks' time is shorter than 8 ms
      {88, 88, 1408},        // 100 Mbit/s
      {8816, 8816, 8816},    // 1 Mbit/s: a chunk is further apart than a step
      {8000, 500, 8000},     // sixteen chunks are exactly one step
      {0, 0, 0},             // no interval: no sleep
  };
  for (const Case& c : cases)
    EXPECT_EQ(source_sleep(microseconds(c.wait_us), microseconds(c.interval_us)), microseconds(c.sleep_us))
        << c.wait_us << " of " << c.interval_us;
}

TEST(InputPacing, SteppedSleepsSendChunksInGroupsAtTheMeanRate) {
  // The source's pacer on a clock that moves only when it sleeps: each wake-up releases the
  // chunks that fell due, and the calls still average one interval.
  struct Sim {
    std::chrono::nanoseconds t{1'000'000'000};
    transport::Pacer* pacer = nullptr;
    std::vector<int> groups{0};
  } sim;
  transport::Pacer pacer(std::chrono::microseconds(881));
  pacer.last = sim.t;
  sim.pacer = &pacer;
  const transport::PaceClock clock{[](void* c) { return static_cast<Sim*>(c)->t; },
                                   [](void* c, std::chrono::nanoseconds d) {
                                     auto* s = static_cast<Sim*>(c);
                                     s->t += source_sleep(d, s->pacer->interval);
                                     s->groups.push_back(0);
                                   },
                                   &sim};
  const auto start = sim.t;
  for (int i = 0; i < 4540; ++i) {
    transport::pace_send(pacer, clock);
    ++sim.groups.back();
  }
  EXPECT_EQ(sim.t - start - pacer.accumulated, std::chrono::microseconds(881) * 4540) << "one interval per chunk";
  EXPECT_NEAR(double(sim.groups.size()), 500.0, 2.0) << "about one wake-up per 8 ms";
  for (size_t i = 1; i + 1 < sim.groups.size(); ++i) {  // the last group is cut short by the test
    EXPECT_GE(sim.groups[i], 9) << "wake-up " << i;
    EXPECT_LE(sim.groups[i], 10) << "wake-up " << i;
  }
}

}  // namespace
}  // namespace corvane::input_handler
