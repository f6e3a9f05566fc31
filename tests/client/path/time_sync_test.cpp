// Time-sync arithmetic and the cycle, with time moved by hand.
#include "client/path/time_sync.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kStart = 1'000'000'000;
constexpr uint64_t kMs = 1000;

TEST(TimeSync, SampleArithmetic) {
  const auto a = time_sync_sample(1000, 5000, 5100, 1400);
  EXPECT_EQ(a.rtt_us, 300);
  EXPECT_EQ(a.offset_us, 3850);
  EXPECT_FALSE(a.negative_rtt);
  // A reply "before" its own request: the round trip is reported as 0 and flagged.
  const auto b = time_sync_sample(1000, 5000, 5100, 1050);
  EXPECT_EQ(b.rtt_us, 0);
  EXPECT_EQ(b.offset_us, 4025);
  EXPECT_TRUE(b.negative_rtt);
  // Server clock behind ours: negative offset, halved toward zero.
  const auto c = time_sync_sample(10'000, 7'000, 7'001, 10'100);
  EXPECT_EQ(c.rtt_us, 99);
  EXPECT_EQ(c.offset_us, -3049);  // (-3000 + -3099) / 2 = -3049.5
}

// Drives a cycle: passes every `step`, answering each request after `reply_delay` with the
// sample the test chooses (or none).
struct Driver {
  TimeSyncCycle cycle;
  uint64_t now = kStart;
  std::deque<TimeSyncSample> channel;
  std::vector<uint32_t> seqs;

  Driver(double interval_s, uint32_t rounds) : cycle(interval_s, rounds, kStart) {}
  TimeSyncPass pass() {
    auto p = cycle.pass(now, [&]() -> std::optional<TimeSyncSample> {
      if (channel.empty()) return std::nullopt;
      auto s = channel.front();
      channel.pop_front();
      return s;
    });
    if (p.request_seq) seqs.push_back(*p.request_seq);
    return p;
  }
};

TEST(TimeSync, CycleWithDefaults) {
  Driver d(60.0, 10);
  auto p = d.pass();  // the first cycle is due at once
  EXPECT_TRUE(p.started);
  EXPECT_FALSE(p.request_seq);
  // Passes every 40 ms: requests go out at least 100 ms apart, one per pass at most.
  std::optional<TimeSyncResult> done;
  uint64_t last_request = 0;
  while (!done) {
    d.now += 40 * kMs;
    const size_t before = d.seqs.size();
    p = d.pass();
    if (d.seqs.size() != before) {
      if (last_request != 0) {
        EXPECT_GE(d.now - last_request, 100 * kMs);
      }
      last_request = d.now;
      // Every reply arrives before the next pass; the third is the fastest.
      d.channel.push_back({int64_t(d.seqs.size() == 3 ? 800 : 1000 + d.seqs.size()), int64_t(d.seqs.size()), false});
    }
    done = p.completed;
    ASSERT_LT(d.now, kStart + 5'000'000);
  }
  EXPECT_EQ(d.seqs.size(), 10u);
  // The tenth reply came in after the tenth request's pass: the cycle ends in the next pass.
  EXPECT_EQ(d.now, last_request + 40 * kMs);
  EXPECT_EQ(done->best_rtt_us, 800);
  EXPECT_EQ(done->offset_us, 3);
  EXPECT_EQ(done->samples, 10u);
  EXPECT_EQ(done->rounds_sent, 10u);
  EXPECT_FALSE(d.cycle.in_progress());
  // The next cycle starts 60 s after this one completed, and the seq values go on.
  const uint64_t completed_at = d.now;
  d.now = completed_at + 59'999 * kMs;
  EXPECT_FALSE(d.pass().started);
  d.now = completed_at + 60'000 * kMs;
  EXPECT_TRUE(d.pass().started);
  d.now += 1;
  d.pass();
  ASSERT_EQ(d.seqs.size(), 11u);
  EXPECT_EQ(d.seqs.back(), 10u);
}

TEST(TimeSync, MissingRepliesWaitTwoSeconds) {
  Driver d(60.0, 5);
  d.pass();
  for (int i = 0; i < 5; ++i) {
    d.now += 100 * kMs;
    d.pass();
  }
  ASSERT_EQ(d.seqs.size(), 5u);
  const uint64_t fifth = d.now;
  d.channel = {{500, 7, false}, {400, 8, false}, {400, 9, false}};  // 3 of 5; equal rtts: earliest wins
  d.now = fifth + 1'999 * kMs;
  EXPECT_FALSE(d.pass().completed);
  d.now = fifth + 2'000 * kMs;
  const auto p = d.pass();
  ASSERT_TRUE(p.completed);
  EXPECT_EQ(p.completed->offset_us, 8);
  EXPECT_EQ(p.completed->samples, 3u);
  EXPECT_EQ(time_sync_session_log_line("wlan0", *p.completed), "[TIMESYNC] wlan0 offset=0.0ms rtt=0.4ms (3/5 samples)");
}

TEST(TimeSync, NegativeRoundTripsOnlyWhenNothingElse) {
  {
    Driver d(60.0, 2);
    d.pass();
    d.now += 100 * kMs;
    d.pass();
    d.channel = {{0, -1234, true}, {900, 42, false}};
    d.now += 100 * kMs;
    const auto p = d.pass();
    ASSERT_TRUE(p.completed);
    EXPECT_EQ(p.completed->offset_us, 42);
    EXPECT_EQ(p.completed->best_rtt_us, 900);
  }
  {
    Driver d(60.0, 1);
    d.pass();
    d.now += 100 * kMs;
    d.channel = {{0, -1234, true}};
    const auto p = d.pass();
    ASSERT_TRUE(p.completed);
    EXPECT_EQ(p.completed->offset_us, -1234);
    EXPECT_EQ(time_sync_session_log_line("eth0", *p.completed), "[TIMESYNC] eth0 offset=-1.2ms rtt=0.0ms (1/1 samples)");
  }
}

TEST(TimeSync, CycleWithoutRepliesEndsAndTheNextBegins) {
  Driver d(60.0, 3);
  d.pass();
  for (int i = 0; i < 3; ++i) {
    d.now += 100 * kMs;
    d.pass();
  }
  const uint64_t last = d.now;
  d.now = last + 1'999 * kMs;
  auto p = d.pass();
  EXPECT_FALSE(p.expired);
  EXPECT_TRUE(d.cycle.in_progress());
  d.now = last + 2'000 * kMs;
  p = d.pass();
  EXPECT_TRUE(p.expired);
  EXPECT_FALSE(p.completed);
  EXPECT_TRUE(p.started);  // at once, not after the 60 s interval
  // A reply that arrives late counts in the new cycle, whose requests continue the seqs.
  d.channel = {{300, 77, false}};
  for (int i = 0; i < 3; ++i) {
    d.now += 100 * kMs;
    p = d.pass();
  }
  EXPECT_EQ(d.seqs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(p.completed);  // 1 of 3: waits up to 2 s for the rest
  d.now += 2'000 * kMs;
  p = d.pass();
  ASSERT_TRUE(p.completed);
  EXPECT_EQ(p.completed->offset_us, 77);
}

// An idle path sleeps until the cycle's announced instant: a pass a microsecond earlier does
// nothing, a pass at it does the step, through a cycle that expires, one that completes and
// the start of the next.
TEST(TimeSync, EachStepHappensAtTheAnnouncedInstantAndNotBefore) {
  Driver d(60.0, 3);
  d.pass();  // starts the first cycle
  const auto step = [&](const char* what) {
    const uint64_t due = d.cycle.next_due_us();
    EXPECT_GT(due, d.now) << what;
    const size_t seqs = d.seqs.size();
    const bool progress = d.cycle.in_progress();
    d.now = due - 1;
    const auto early = d.pass();
    EXPECT_EQ(d.seqs.size(), seqs) << what;
    EXPECT_FALSE(early.completed || early.expired || early.started) << what;
    EXPECT_EQ(d.cycle.in_progress(), progress) << what;
    d.now = due;
    return d.pass();
  };
  // The first request is due at the cycle's start, then one every 100 ms.
  EXPECT_EQ(d.cycle.next_due_us(), kStart);
  d.pass();
  for (uint32_t i = 1; i < 3; ++i) step("request");
  ASSERT_EQ(d.seqs.size(), 3u);
  auto p = step("no reply: the cycle expires 2 s after its last request");
  EXPECT_TRUE(p.expired);
  EXPECT_TRUE(p.started);
  EXPECT_EQ(d.cycle.next_due_us(), d.now);  // the new cycle's first request at once
  d.channel = {{300, 5, false}, {200, 6, false}};
  d.pass();
  for (uint32_t i = 1; i < 3; ++i) step("request of the second cycle");
  p = step("2 of 3 replies: the wait for the third ends 2 s after the last request");
  ASSERT_TRUE(p.completed);
  EXPECT_EQ(p.completed->offset_us, 6);
  EXPECT_EQ(d.cycle.next_due_us(), d.now + 60'000 * kMs);
  EXPECT_TRUE(step("the next cycle").started);
}

TEST(TimeSync, ZeroRoundsNeverRequests) {
  Driver d(60.0, 0);
  for (int i = 0; i < 100; ++i) {
    const auto p = d.pass();
    EXPECT_FALSE(p.completed);
    d.now += 100 * kMs;
  }
  EXPECT_TRUE(d.seqs.empty());
}

}  // namespace
}  // namespace corvane::sender
