#pragma once
// The per-path congestion detector. Once per feedback interval that produced one-way delay
// samples, it takes three figures of that interval (mean delay, delay spread, delivery
// ratio), calibrates a baseline over the first ten such intervals and from then on keeps it
// at the least mean delay of a recent window, follows the trend of the delay with a
// one-dimensional Kalman filter, scores four signs of congestion and turns the score into a
// level and a recommended action for the client.
//
// Pure: no clock, no I/O. What the owner (the engine's feedback step) calls, and when:
//   - sender created, and every session attach: CongestionDetector(feedback_interval_ms)
//   - feedback step, only for an interval with at least one delay sample:
//       report = evaluate(mean_owd_ms, spread_ms, delivery_ratio)
//     the report is the CongestionState payload (encode_congestion_state) and the row of the
//     congestion CSV log.
//
// The detector judges a rise, not the host's scheduling: the latency ratio is taken over the
// baseline but never over less than kBaselineFloorMs, the spread over the calibrated noise
// but never over less than kNoiseFloorMs. The report carries the figures as measured: the
// interval's mean and spread, the baseline it holds (the least mean of its window), and the
// ratio it scored (the mean over that reference), which is what the client's quality score
// reads.
//
// The baseline re-learns the route: a route that lastingly changes (another hop, a cellular
// handover) reads as a rise only until it has been the least delay of a whole window.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/transport/payloads.hpp"

namespace corvane::feedback {

// Level (0 none, 1 early, 2 active, 3 the highest), score (0..21), action (0..3), the
// interval's mean delay and spread in us, the baseline in us (0 while calibrating), the
// delay gradient (ms per interval), the latency ratio and the delivery ratio: exactly the
// 27-byte CongestionState payload.
using CongestionReport = transport::CongestionStatePayload;

class CongestionDetector {
 public:
  static constexpr uint32_t kCalibrationEvaluations = 10;
  // After this many consecutive quiet evaluations the client is told it may stop holding back.
  static constexpr uint32_t kQuietEvaluationsToRelax = 20;
  // The least baseline a latency ratio is taken over. A LAN-like path calibrates to a few
  // tenths of a millisecond, while the one-way delay, stamped when the client queues the
  // packet, also carries how late a busy host runs the client's threads: an interval's mean
  // of 1-2 ms is usual with every core 60 % busy, which over such a baseline reads as a
  // fivefold rise, i.e. congestion, on a link that delays nothing. With this floor a mean
  // scores from 7.5 ms and as a queue from 12.5 ms, where a real queue is on its way.
  static constexpr double kBaselineFloorMs = 5.0;
  // The least calibrated noise a spread is scored against: the same scheduling spreads one
  // interval's delays by a millisecond or more, which over the near-zero noise of a quiet
  // calibration scores as a fourfold spread.
  static constexpr double kNoiseFloorMs = 1.0;
  // The baseline is the least mean delay of the evaluations of this long (in evaluations:
  // this over the feedback interval, at least the ten of the calibration). Long enough that a
  // queue building over it still shows as a rise: a queue grows the delay by its overshoot
  // (what it is sent beyond what it carries, over what it carries) times the time it grows,
  // and one rising more slowly than the gradient score sees (3 T a feedback interval, 3 %)
  // scores only through the ratio, once it has risen by half the baseline within the window.
  // Over 5 s a link sent 1 % beyond its rate rises 50 ms, half a 100 ms cellular route's
  // delay; a faster-growing queue shows sooner and one 3 % or more beyond its rate also
  // scores by its gradient. Short enough to re-learn within seconds: a route that steps to a
  // lasting new delay scores at level 0 again 5 s after the step, where the client's own
  // supervision counts in seconds too (a link measured full is held for 10 s).
  static constexpr uint32_t kBaselineWindowMs = 5000;

  // The gradient threshold T is feedback_interval_ms / 100 ms per interval (2.0 at 200 ms):
  // a longer interval lets the delay drift further between two evaluations.
  explicit CongestionDetector(uint32_t feedback_interval_ms);

  // Mean one-way delay and its spread (max - min) of the interval in ms; the delivery ratio
  // received / (received + lost), 0.0 when both are 0.
  CongestionReport evaluate(double mean_owd_ms, double spread_ms, double delivery_ratio);

  // How many evaluations the baseline's window holds.
  uint32_t baseline_window() const noexcept { return baseline_window_; }
  bool calibrated() const noexcept { return baseline_ms_.has_value(); }
  std::optional<double> baseline_ms() const noexcept { return baseline_ms_; }
  std::optional<double> noise_ms() const noexcept { return noise_ms_; }
  double gradient_ms() const noexcept { return gradient_ms_; }
  double threshold_ms() const noexcept { return threshold_ms_; }
  uint32_t evaluations() const noexcept { return evaluations_; }

 private:
  uint8_t gradient_score(double g) noexcept;
  uint8_t spread_score(double s) const noexcept;
  // Takes the interval's mean into the baseline's window.
  void note_mean(double m);

  // The window's candidates for its least mean: (evaluation, mean), both rising from the
  // front, so the front is the least of the window. A mean that is not a number never enters.
  struct WindowedMean {
    uint32_t evaluation;
    double mean_ms;
  };
  std::deque<WindowedMean> window_means_;
  uint32_t baseline_window_;
  std::optional<double> prev_owd_ms_;
  std::optional<double> baseline_ms_;
  std::optional<double> noise_ms_;
  std::vector<double> calibration_spreads_;
  double gradient_ms_ = 0.0;
  double error_var_ = 10.0;
  double noise_var_ = 1.0;
  double threshold_ms_;
  uint32_t evaluations_ = 0;
  uint32_t over_count_ = 0;
  uint32_t severe_count_ = 0;
  uint32_t quiet_count_ = 0;
};

}  // namespace corvane::feedback
