// The congestion detector's examples. Inputs are per-interval figures: mean one-way delay
// (ms), delay spread (ms) and delivery ratio.
#include "server/reports/feedback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

namespace corvane::feedback {
namespace CORVANE_TEST_FILE_ID {

constexpr uint32_t kInterval200 = 200;  // T = 2.0 ms

// Ten quiet intervals at 30 ms with spreads 1..10 ms: baseline 30 ms, noise 5.5 ms.
CongestionDetector calibrated() {
  CongestionDetector det(kInterval200);
  for (int s : {7, 2, 9, 1, 10, 4, 3, 8, 6, 5}) det.evaluate(30.0, s, 1.0);
  return det;
}

TEST(CongestionDetector, FirstEvaluationIsQuiet) {
  CongestionDetector det(kInterval200);
  EXPECT_EQ(det.threshold_ms(), 2.0);
  const CongestionReport r = det.evaluate(42.5, 3.0, 1.0);
  EXPECT_EQ(r.owd_gradient, 0.0f);
  EXPECT_EQ(r.latency_ratio, 1.0f);
  EXPECT_EQ(r.congestion_score, 0);
  EXPECT_EQ(r.congestion_level, 0);
  EXPECT_EQ(r.recommended_action, 1) << "hold steady until twenty quiet intervals";
  EXPECT_EQ(r.avg_latency_us, 42'500u);
  EXPECT_EQ(r.baseline_latency_us, 0u) << "still calibrating";
  EXPECT_EQ(r.spread_us, 3'000u);
  EXPECT_EQ(r.delivery_rate, 1.0f);
  EXPECT_EQ(CongestionDetector(150).threshold_ms(), 1.5);
}

TEST(CongestionDetector, CalibrationTakesTheLowestMeanAndTheMedianSpread) {
  CongestionDetector det(kInterval200);
  const std::vector<double> means = {30, 25, 28, 40, 26, 27, 29, 31, 35, 33};
  CongestionReport r;
  for (size_t i = 0; i < means.size(); ++i) {
    EXPECT_FALSE(det.calibrated()) << i;
    r = det.evaluate(means[i], double(10 - i), 1.0);
  }
  EXPECT_EQ(det.baseline_ms(), 25.0);
  EXPECT_EQ(det.noise_ms(), 5.5) << "spreads 10..1: the mean of 5 and 6";
  EXPECT_EQ(r.baseline_latency_us, 25'000u) << "reported from the tenth evaluation on";
  // A lower mean is the least of the window at once; the noise stays as calibrated.
  det.evaluate(5.0, 0.0, 1.0);
  EXPECT_EQ(det.baseline_ms(), 5.0);
  EXPECT_EQ(det.noise_ms(), 5.5);
}

// After ten calibrating intervals at 20 ms, each row's mean delays, one per 200 ms interval
// (T = 2 ms), with no spread and nothing lost. The baseline is the least mean of the last
// 5 s: 25 evaluations, the current one included, so the calibration's 20 ms leaves it at the
// 25th evaluation after the calibration. k counts those evaluations from 1.
//  - A route that steps to 55 ms and stays: 55 / 20 = 2.75 scores 5 (level 2) while the
//    20 ms means are in the window, k = 1..24; from k = 25 the baseline is 55 ms: level 0.
//  - A queue that grows 2 ms an interval (below the gradient's 3 T = 6 ms): the least of the
//    window is 20 ms up to k = 24, then 20 + 2 (k - 24); the ratio (20 + 2 k) / that is above
//    1.5 from k = 6 (32 / 20 = 1.6; k = 5 gives exactly 1.5) and stays above it up to k = 61
//    ((20 + 2 k) > 1.5 (2 k - 28) for k < 62): it scores for all of its 10 s.
//  - A queue that grows 1.4 ms an interval to 55 ms over the whole window (k = 25), then
//    drains at once: above 1.5 x from k = 8 (31.2 / 20), at k = 25 still 55 / 21.4 = 2.57;
//    level 0 once it has drained (its gradient then falls).
TEST(CongestionDetector, ARouteThatStepsIsRelearnedWithinTheWindowAGrowingQueueStillScores) {
  struct Case {
    const char* name;
    double (*mean_ms)(int k);
    int evaluations;
    int scores_from, scores_to;  // level 1 or more exactly for k in [from, to]
  };
  for (const Case& c : {
           Case{"route 20 -> 55 ms", [](int) { return 55.0; }, 60, 1, 24},
           Case{"queue +2 ms an interval", [](int k) { return 20.0 + 2.0 * k; }, 50, 6, 50},
           Case{"queue +1.4 ms an interval to 55 ms, then drained",
                [](int k) { return k <= 25 ? 20.0 + 1.4 * k : 20.0; }, 40, 8, 25},
       }) {
    CongestionDetector det(kInterval200);
    ASSERT_EQ(det.baseline_window(), 25u);
    for (int i = 0; i < 10; ++i) det.evaluate(20.0, 0.0, 1.0);
    for (int k = 1; k <= c.evaluations; ++k) {
      const CongestionReport r = det.evaluate(c.mean_ms(k), 0.0, 1.0);
      const bool scores = k >= c.scores_from && k <= c.scores_to;
      EXPECT_EQ(r.congestion_level >= 1, scores) << c.name << ", k = " << k << ": level " << int(r.congestion_level)
                                                 << ", ratio " << r.latency_ratio;
    }
  }
  // Re-learned, the route reports its new baseline.
  CongestionDetector det(kInterval200);
  for (int i = 0; i < 10; ++i) det.evaluate(20.0, 0.0, 1.0);
  CongestionReport r;
  for (int k = 1; k <= 25; ++k) r = det.evaluate(55.0, 0.0, 1.0);
  EXPECT_EQ(r.baseline_latency_us, 55'000u);
  EXPECT_FLOAT_EQ(r.latency_ratio, 1.0f);
}

// With T = 2 ms a gradient above 6 ms scores 2 from its third consecutive evaluation on, one
// above 16 ms adds 3 from its third on; one evaluation at or below 6 ms resets both counts.
// The delay ramps below drive the filter there (gradients from an independent evaluation of
// the filter in the comments). All within calibration, so the score is the gradient score.
TEST(CongestionDetector, PersistentRisingDelayScores) {
  struct Case {
    const char* name;
    std::vector<double> means;
    std::vector<uint8_t> want_scores;
    std::vector<double> want_gradient;
  };
  for (const Case& c : {
           Case{"+10 ms per interval",  // 0, 6.34, 7.77, 8.46, 8.87 ...
                {50, 60, 70, 80, 90, 100},
                {0, 0, 0, 2, 2, 2},
                {0.0, 6.34, 7.77, 8.46, 8.87, 9.15}},
           Case{"+60 ms per interval, then a drop and a new rise",  // 17.72 is the first above 16
                {50, 110, 170, 230, 290, 40, 100, 160, 220},
                {0, 0, 0, 2, 5, 0, 0, 0, 0},
                {0.0, 10.25, 17.72, 23.44, 27.96, -3.95, 2.94, 8.77, 13.77}},
       }) {
    CongestionDetector det(kInterval200);
    for (size_t i = 0; i < c.means.size(); ++i) {
      const CongestionReport r = det.evaluate(c.means[i], 0.0, 1.0);
      EXPECT_EQ(r.congestion_score, c.want_scores[i]) << c.name << " #" << i;
      EXPECT_NEAR(r.owd_gradient, c.want_gradient[i], 0.01) << c.name << " #" << i;
    }
  }
}

TEST(CongestionDetector, ScoresLevelsAndActionsAfterCalibration) {
  struct Case {
    double m, s, d;
    uint8_t score, level, action;
    const char* why;
  };
  for (const Case& c : {
           Case{30, 5, 1.0, 0, 0, 1, "quiet"},
           Case{30, 13.75, 1.0, 0, 0, 1, "spread exactly 2.5 x noise"},
           Case{30, 14, 1.0, 1, 1, 1, "spread above 2.5 x noise"},
           Case{30, 22, 1.0, 1, 1, 1, "spread exactly 4 x noise"},
           Case{30, 23, 1.0, 3, 1, 1, "spread above 4 x noise"},
           Case{30, 0, 0.98, 0, 0, 1, "delivery 98%"},
           Case{30, 0, 0.9, 3, 1, 1, "delivery below 98%"},
           Case{30, 0, 0.85, 3, 1, 1, "delivery exactly 85%"},
           Case{30, 0, 0.5, 8, 3, 3, "delivery below 85%"},
           Case{30, 0, 0.0, 8, 3, 3, "nothing delivered"},
           Case{30, 14, 0.9, 4, 2, 2, "spread and delivery"},
           Case{30, 23, 0.9, 6, 2, 2, "spread and delivery"},
           Case{45, 0, 1.0, 0, 0, 1, "latency exactly 1.5 x baseline"},
           Case{46, 0, 1.0, 2, 1, 1, "latency above 1.5 x baseline"},
           Case{75, 0, 1.0, 2, 1, 1, "latency exactly 2.5 x baseline"},
           Case{76, 0, 1.0, 5, 2, 2, "latency above 2.5 x baseline"},
           Case{76, 23, 0.5, 16, 3, 3, "everything at once"},
       }) {
    CongestionDetector det = calibrated();
    const CongestionReport r = det.evaluate(c.m, c.s, c.d);
    EXPECT_EQ(r.congestion_score, c.score) << c.why << " (" << c.m << ", " << c.s << ", " << c.d << ")";
    EXPECT_EQ(r.congestion_level, c.level) << c.why;
    EXPECT_EQ(r.recommended_action, c.action) << c.why;
    EXPECT_FLOAT_EQ(r.latency_ratio, float(c.m / 30.0)) << c.why;
    EXPECT_EQ(r.baseline_latency_us, 30'000u);
  }
}

// A rise is judged over the floors: a LAN-like baseline of a few tenths of a millisecond
// does not make a millisecond or two of the host's scheduling a tenfold rise, and a near-zero
// calibrated noise does not make a millisecond of spread a fourfold one. The report carries
// the baseline as calibrated and the ratio as scored.
TEST(CongestionDetector, ARiseIsJudgedOverTheFloorsNotOverTheHostsScheduling) {
  static_assert(CongestionDetector::kBaselineFloorMs == 5.0 && CongestionDetector::kNoiseFloorMs == 1.0,
                "the rows below are set at these floors");
  struct Case {
    double baseline, noise;  // the ten calibrating intervals' mean and spread
    double m, s;
    uint8_t score, level;
    float ratio;
    const char* why;
  };
  for (const Case& c : {
           Case{0.3, 0.1, 3, 0.1, 0, 0, 0.6f, "bare cable read at 3 ms"},
           Case{0.3, 0.1, 7.5, 0.1, 0, 0, 1.5f, "1.5 x the floor"},
           Case{0.3, 0.1, 7.6, 0.1, 2, 1, 1.52f, "above 1.5 x the floor"},
           Case{0.3, 0.1, 12.6, 0.1, 5, 2, 2.52f, "above 2.5 x the floor: a queue"},
           Case{4, 0.1, 10, 0.1, 2, 1, 2.0f, "a baseline under the floor is raised to it"},
           Case{40, 5, 110, 5, 5, 2, 2.75f, "a baseline above the floor is its own"},
           Case{0.3, 0.1, 3, 2.5, 0, 0, 0.6f, "spread 2.5 x the noise floor"},
           Case{0.3, 0.1, 3, 3, 1, 1, 0.6f, "spread above 2.5 x the noise floor"},
           Case{0.3, 0.1, 3, 4, 1, 1, 0.6f, "spread 4 x the noise floor"},
           Case{0.3, 0.1, 3, 4.5, 3, 1, 0.6f, "spread above 4 x the noise floor"},
           Case{0.3, 0.0, 3, 4.5, 3, 1, 0.6f, "a zero noise is scored against the floor too"},
           Case{0.3, 0.1, 13, 4.5, 8, 3, 2.6f, "a queue that also spreads"},
       }) {
    CongestionDetector det(kInterval200);
    for (int i = 0; i < 10; ++i) det.evaluate(c.baseline, c.noise, 1.0);
    const CongestionReport r = det.evaluate(c.m, c.s, 1.0);
    EXPECT_EQ(r.congestion_score, c.score) << c.why;
    EXPECT_EQ(r.congestion_level, c.level) << c.why;
    EXPECT_FLOAT_EQ(r.latency_ratio, c.ratio) << c.why;
    EXPECT_EQ(r.baseline_latency_us, uint32_t(c.baseline * 1000)) << c.why << ": the baseline as calibrated";
    EXPECT_EQ(r.avg_latency_us, uint32_t(c.m * 1000)) << c.why;
  }
}

TEST(CongestionDetector, LatencyRatioFromTheCalibrationExample) {
  for (const auto& [mean, ratio, score] : std::vector<std::tuple<double, float, uint8_t>>{{40, 1.6f, 2}, {70, 2.8f, 5}}) {
    CongestionDetector det(kInterval200);
    for (double m : {30, 25, 28, 40, 26, 27, 29, 31, 35, 33}) det.evaluate(m, 0.0, 1.0);
    const CongestionReport r = det.evaluate(mean, 0.0, 1.0);
    EXPECT_FLOAT_EQ(r.latency_ratio, ratio) << mean;
    EXPECT_EQ(r.congestion_score, score) << mean << ": a zero spread scores nothing";
  }
}

TEST(CongestionDetector, TwentyQuietEvaluationsRelaxTheAction) {
  CongestionDetector det(kInterval200);
  for (int i = 1; i <= 25; ++i) {
    const CongestionReport r = det.evaluate(30.0, 0.0, 1.0);
    EXPECT_EQ(r.recommended_action, i < 20 ? 1 : 0) << "quiet evaluation " << i;
  }
  EXPECT_EQ(det.evaluate(30.0, 0.0, 0.9).recommended_action, 1) << "level 1";
  EXPECT_EQ(det.evaluate(30.0, 0.0, 1.0).recommended_action, 1) << "the quiet count starts again";
}

TEST(CongestionDetector, ReportValuesAreClampedIntoTheirWireTypes) {
  struct Case {
    double m, s;
    uint32_t want_avg_us, want_spread_us;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {
           Case{12.3456, 0.5, 12'345, 500},
           Case{5e6, 5e6, 4294967295u, 4294967295u},
           Case{4294967.0, 4294967.0, 4294967'000u, 4294967040u},  // in f32: 2^32 - 256, still kept
           Case{4294967.2, 4294967.4, 4294967'200u, 4294967295u},  // in f32: 2^32, clamped
           Case{-1.0, -1.0, 0, 0},
           Case{inf, inf, 4294967295u, 4294967295u},
           Case{nan, nan, 0, 0},
       }) {
    CongestionDetector det(kInterval200);
    const CongestionReport r = det.evaluate(c.m, c.s, 1.0);
    EXPECT_EQ(r.avg_latency_us, c.want_avg_us) << c.m;
    EXPECT_EQ(r.spread_us, c.want_spread_us) << c.s;
  }
}

}  // namespace
}  // namespace corvane::feedback
