// Queueing ages per feedback interval and the lateness test of the transmit loop.
#include "client/path/late_data.hpp"

#include <gtest/gtest.h>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

TEST(LateData, TooLateMeansOlderThanTheJitterBuffer) {
  const struct {
    uint64_t enqueued, now, jb_ms;
    bool late;
  } cases[] = {
      {1'000'000, 1'300'000, 300, false},  // exactly the buffer: still in time
      {1'000'000, 1'300'001, 300, true},
      {1'000'000, 999'000, 300, false},    // enqueued "after" now: age 0
      {0, UINT64_MAX, 0, false},           // no buffer known: never late
      {0, UINT64_MAX, UINT64_MAX, false},  // a huge buffer saturates
  };
  for (const auto& c : cases) EXPECT_EQ(too_late_to_send(c.enqueued, c.now, c.jb_ms), c.late) << c.now - c.enqueued;
}

TEST(LateData, QueueAgesSummariseOneIntervalAndStartTheNext) {
  QueueAges q;
  EXPECT_EQ(q.take().n, 0u);
  for (uint64_t ms = 1; ms <= 100; ++ms) q.add(ms * 1000);  // 1..100 ms
  const QueueAgeSummary s = q.take();
  EXPECT_EQ(s.n, 100u);
  EXPECT_DOUBLE_EQ(s.p50_ms, 51.0);  // index floor(100 x 0.5)
  EXPECT_DOUBLE_EQ(s.p99_ms, 100.0);
  EXPECT_DOUBLE_EQ(s.max_ms, 100.0);
  q.add(2500);
  const QueueAgeSummary next = q.take();
  EXPECT_EQ(next.n, 1u);
  EXPECT_DOUBLE_EQ(next.p50_ms, 2.5);
  EXPECT_DOUBLE_EQ(next.max_ms, 2.5);
  // Beyond the kept samples the count and the maximum stay exact.
  for (size_t i = 0; i < QueueAges::kMaxSamples + 10; ++i) q.add(1000);
  q.add(9'000'000);
  const QueueAgeSummary many = q.take();
  EXPECT_EQ(many.n, QueueAges::kMaxSamples + 11);
  EXPECT_DOUBLE_EQ(many.max_ms, 9000.0);
  EXPECT_DOUBLE_EQ(many.p99_ms, 1.0);
}

}  // namespace CORVANE_TEST_FILE_ID
}  // namespace corvane::sender
