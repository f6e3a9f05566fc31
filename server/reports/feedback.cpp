#include "server/reports/feedback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::feedback {
namespace {

constexpr double kProcessNoise = 0.3;        // how fast the true gradient may move per interval
constexpr double kNoiseSmoothing = 0.95;     // memory of the measurement-noise estimate
constexpr double kMinNoiseVar = 0.001;
constexpr double kMaxNoiseVar = 50.0;

// ms -> us, clamped to the u32 range; NaN gives 0.
uint32_t ms_to_u32_us(double ms) noexcept {
  const double us = ms * 1000.0;
  if (!(us > 0.0)) return 0;
  if (us >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(us);
}

// The spread goes through f32 on its way to the wire; NaN gives 0.
uint32_t spread_to_u32_us(double spread_ms) noexcept {
  const float us = static_cast<float>(spread_ms) * 1000.0f;
  if (!(us > 0.0f)) return 0;
  if (us > 4294967040.0f) return 4294967295u;  // the largest f32 below 2^32
  return static_cast<uint32_t>(us);
}

// Median of at most ten values. NaN sorts last so the ordering stays strict and weak.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

CongestionDetector::CongestionDetector(uint32_t feedback_interval_ms)
    : baseline_window_(std::max(kCalibrationEvaluations,
                                (kBaselineWindowMs + std::max<uint32_t>(feedback_interval_ms, 1) - 1) /
                                    std::max<uint32_t>(feedback_interval_ms, 1))),
      threshold_ms_(double(feedback_interval_ms) / 100.0) {
  calibration_spreads_.reserve(kCalibrationEvaluations);
}

void CongestionDetector::note_mean(double m) {
  while (!window_means_.empty() && evaluations_ - window_means_.front().evaluation >= baseline_window_)
    window_means_.pop_front();
  if (std::isnan(m)) return;
  while (!window_means_.empty() && !(window_means_.back().mean_ms < m)) window_means_.pop_back();
  window_means_.push_back({evaluations_, m});
}

uint8_t CongestionDetector::gradient_score(double g) noexcept {
  const double t = threshold_ms_;
  // A rising delay scores only when it persists for three evaluations: one slow interval is
  // not a queue building up.
  if (g > 8.0 * t) {
    ++over_count_;
    ++severe_count_;
    return uint8_t((over_count_ >= 3 ? 2 : 0) + (severe_count_ >= 3 ? 3 : 0));
  }
  severe_count_ = 0;
  if (g > 3.0 * t) {
    ++over_count_;
    return over_count_ >= 3 ? 2 : 0;
  }
  over_count_ = 0;
  return 0;
}

uint8_t CongestionDetector::spread_score(double s) const noexcept {
  if (!noise_ms_) return 0;
  const double noise = std::max(kNoiseFloorMs, *noise_ms_);  // a NaN noise gives the floor
  if (s > 4.0 * noise) return 3;
  if (s > 2.5 * noise) return 1;
  return 0;
}

CongestionReport CongestionDetector::evaluate(double m, double s, double d) {
  ++evaluations_;
  note_mean(m);

  if (!baseline_ms_) {
    calibration_spreads_.push_back(s);
    if (evaluations_ >= kCalibrationEvaluations) {
      noise_ms_ = median(calibration_spreads_);
      calibration_spreads_.clear();
      calibration_spreads_.shrink_to_fit();
      baseline_ms_ = std::numeric_limits<double>::max();  // ten means that were no number
    }
  }
  if (baseline_ms_ && !window_means_.empty()) baseline_ms_ = window_means_.front().mean_ms;

  double g = 0.0;
  if (prev_owd_ms_) {
    const double z = m - *prev_owd_ms_;
    const double p = error_var_ + kProcessNoise;
    const double innovation = z - gradient_ms_;
    noise_var_ = std::clamp(kNoiseSmoothing * noise_var_ + (1.0 - kNoiseSmoothing) * innovation * innovation,
                            kMinNoiseVar, kMaxNoiseVar);
    const double k = p / (p + noise_var_);
    gradient_ms_ += k * innovation;
    error_var_ = (1.0 - k) * p;
    g = gradient_ms_;
  }
  prev_owd_ms_ = m;

  const double lr = baseline_ms_ ? m / std::max(kBaselineFloorMs, *baseline_ms_) : 1.0;

  const uint8_t sg = gradient_score(g);
  const uint8_t sl = lr > 2.5 ? 5 : lr > 1.5 ? 2 : 0;
  const uint8_t sd = d < 0.85 ? 8 : d < 0.98 ? 3 : 0;
  const uint8_t ss = spread_score(s);
  const uint8_t score = uint8_t(sl + sd + sg + ss);

  uint8_t level = 0;
  uint8_t action = 0;
  if (score == 0) {
    ++quiet_count_;
    action = quiet_count_ < kQuietEvaluationsToRelax ? 1 : 0;
  } else {
    quiet_count_ = 0;
    level = score <= 3 ? 1 : score <= 6 ? 2 : 3;
    action = level;
  }

  CongestionReport r;
  r.congestion_level = level;
  r.congestion_score = score;
  r.recommended_action = action;
  r.avg_latency_us = ms_to_u32_us(m);
  r.baseline_latency_us = baseline_ms_ ? ms_to_u32_us(*baseline_ms_) : 0;
  r.owd_gradient = float(g);
  r.latency_ratio = float(lr);
  r.delivery_rate = float(d);
  r.spread_us = spread_to_u32_us(s);
  return r;
}

}  // namespace corvane::feedback
