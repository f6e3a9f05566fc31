#include "common/quality/quality.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace corvane::quality {
namespace CORVANE_TEST_FILE_ID {

TEST(Quality, MultiplicativeScoreAndUsableRate) {
  struct Case {
    double rtt, jitter, loss, bw, jb, exponent, score;
  };
  const Case cases[] = {
      {100, 0, 0, 1e6, 2000, 1.5, 4.75},                             // margin 0.95
      {700, 0, 0, 1e6, 2000, 1.5, 5 * 0.65 * 0.5},                   // 3 x RTT above the buffer: factor 0.5
      {1000, 0, 0, 1e6, 2000, 1.5, 5 * 0.5 * 0.5},                   // 3 x RTT = 1.5 x buffer: still 0.5
      {1100, 0, 0, 1e6, 2000, 1.5, 5 * 0.45 * 0.1},                  // beyond: 0.1
      {100, 100, 0, 1e6, 2000, 1.5, 4.75 / 2},                       // jitter equal to the RTT halves it
      {100, 0, 0.1, 1e6, 2000, 1.5, 4.75 * std::pow(0.9, 1.5)},      // loss term
      {100, 0, 1.5, 1e6, 2000, 1.5, 0.0},                            // loss above 1: nothing left
      {0.2, 0, 0, 1e6, 2000, 1.5, 5 * 1999.0 / 2000},                // RTT below 1 ms counts as 1 ms
      {NAN, 0, 0, 1e6, 2000, 1.5, 5 * 1999.0 / 2000},                // and so does an RTT that is no number
      {2500, 0, 0, 1e6, 2000, 1.5, 0.0},                             // RTT beyond the buffer: no margin
      {100, 0, 0, 0, 2000, 1.5, 0.0},                                // no rate
      {100, 0, 0, 1e6, 0, 1.5, 0.0},                                 // no jitter buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt << " jitter " << c.jitter << " loss " << c.loss << " bw "
                                    << c.bw << " jb " << c.jb);
    EXPECT_NEAR(multiplicative_score(c.rtt, c.jitter, c.loss, c.bw, c.jb, c.exponent), c.score, 1e-9);
    EXPECT_NEAR(usable_bps(c.rtt, c.jitter, c.loss, c.bw, c.jb, c.exponent), c.bw * c.score / 5, 1e-3);
  }
}

TEST(Quality, CongestionReactiveScoreFollowsTheServersLevel) {
  struct Case {
    uint8_t level;
    float gradient, ratio, delivery;
    double score;
  };
  const Case cases[] = {
      {0, 0, 0.5f, 0, 5.0},   // 4 + 2 x 1, capped
      {0, 0, 1.0f, 0, 5.0},   // 4 + 2 x 0.5
      {0, 0, 1.25f, 0, 4.5},
      {0, 0, 2.0f, 0, 4.0},
      {1, 4.0f, 0, 0, 3.25},  // 4 - 1.5 x 0.5
      {1, 20.0f, 0, 0, 2.5},
      {2, 0, 0, 0.5f, 1.75},
      {3, 0, 0, 0.4f, 0.4},
      {3, 0, 0, 7.0f, 1.0},
      {7, 0, 0.5f, 0, 5.0},   // an unknown level counts as level 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level));
    EXPECT_NEAR(congestion_reactive_score({c.level, c.gradient, c.ratio, c.delivery}), c.score, 1e-6);
  }
}

}  // namespace
}  // namespace corvane::quality
