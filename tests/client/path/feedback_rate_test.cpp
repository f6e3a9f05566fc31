#include "client/path/feedback_rate.hpp"

#include <gtest/gtest.h>

namespace corvane::sender {
namespace CORVANE_TEST_FILE_ID {

TEST(FeedbackRate, CountPerIntervalBecomesPacketsPerSecond) {
  FeedbackRateClock c;
  EXPECT_EQ(c.recv_rate_pps(40, 5'000'000), 0u);      // no interval yet
  EXPECT_EQ(c.recv_rate_pps(40, 5'200'000), 200u);    // 40 in 200 ms
  EXPECT_EQ(c.recv_rate_pps(1, 5'500'000), 3u);       // 3.33 rounds to 3
  EXPECT_EQ(c.recv_rate_pps(2, 5'800'000), 7u);       // 6.67 rounds to 7
  EXPECT_EQ(c.recv_rate_pps(40, 5'800'000), 0u);      // same timestamp: no interval
  EXPECT_EQ(c.recv_rate_pps(40, 1'000), 0u);          // server restarted: start again
  EXPECT_EQ(c.recv_rate_pps(50, 201'000), 250u);
  EXPECT_EQ(c.recv_rate_pps(UINT32_MAX, 201'001), UINT32_MAX);  // saturates
}

}  // namespace
}  // namespace corvane::sender
