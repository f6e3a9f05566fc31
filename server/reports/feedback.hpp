#pragma once
// The per-path congestion detector. Once per feedback interval that produced one-way delay
// samples, it takes three figures of that interval (mean delay, delay spread, delivery
// ratio), calibrates a baseline over the first ten such intervals, follows the trend of the
// delay with a one-dimensional Kalman filter, scores four signs of congestion and turns the
// score into a level and a recommended action for the client.
//
// Pure: no clock, no I/O. What the owner (the engine's feedback step) calls, and when:
//   - sender created, and every session attach: CongestionDetector(feedback_interval_ms)
//   - feedback step, only for an interval with at least one delay sample:
//       report = evaluate(mean_owd_ms, spread_ms, delivery_ratio)
//     the report is the CongestionState payload (encode_congestion_state) and the row of the
//     congestion CSV log.

#include <cstdint>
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

  // The gradient threshold T is feedback_interval_ms / 100 ms per interval (2.0 at 200 ms):
  // a longer interval lets the delay drift further between two evaluations.
  explicit CongestionDetector(uint32_t feedback_interval_ms);

  // Mean one-way delay and its spread (max - min) of the interval in ms; the delivery ratio
  // received / (received + lost), 0.0 when both are 0.
  CongestionReport evaluate(double mean_owd_ms, double spread_ms, double delivery_ratio);

  bool calibrated() const noexcept { return baseline_ms_.has_value(); }
  std::optional<double> baseline_ms() const noexcept { return baseline_ms_; }
  std::optional<double> noise_ms() const noexcept { return noise_ms_; }
  double gradient_ms() const noexcept { return gradient_ms_; }
  double threshold_ms() const noexcept { return threshold_ms_; }
  uint32_t evaluations() const noexcept { return evaluations_; }

 private:
  uint8_t gradient_score(double g) noexcept;
  uint8_t spread_score(double s) const noexcept;

  std::optional<double> prev_owd_ms_;
  std::optional<double> baseline_ms_;
  std::optional<double> noise_ms_;
  std::vector<double> calibration_spreads_;
  double gradient_ms_ = 0.0;
  double error_var_ = 10.0;
  double noise_var_ = 1.0;
  double calibration_min_owd_ms_;
  double threshold_ms_;
  uint32_t evaluations_ = 0;
  uint32_t over_count_ = 0;
  uint32_t severe_count_ = 0;
  uint32_t quiet_count_ = 0;
};

}  // namespace corvane::feedback
