#include "common/quality/quality.hpp"

#include <algorithm>
#include <cmath>

#include "common/log.hpp"

namespace corvane::quality {
namespace {

constexpr std::string_view kTarget = "corvane_common::quality";

double clamp01(double x) {
  if (std::isnan(x)) return 0.0;
  return std::min(std::max(x, 0.0), 1.0);
}

double limit_score(double s) {
  if (std::isnan(s)) return 0.0;
  return std::min(std::max(s, 0.0), kQualityScale);
}

}  // namespace

double multiplicative_factor(double rtt_ms, double jitter_ms, double loss_ratio, double bw, double jb,
                             double loss_penalty_exponent) {
  if (jb == 0.0 || bw == 0.0) return 0.0;
  const double r = std::isnan(rtt_ms) ? 1.0 : std::max(rtt_ms, 1.0);
  const double j = std::isnan(jitter_ms) ? 0.0 : std::max(jitter_ms, 0.0);
  const double margin = clamp01((jb - r) / jb);
  const double loss_term = std::pow(1.0 - clamp01(loss_ratio), loss_penalty_exponent);
  double factor = 0.1;
  if (3.0 * r <= jb) factor = 1.0;
  else if (3.0 * r <= 1.5 * jb) factor = 0.5;
  const double damping = 1.0 / (1.0 + j / r);
  const double q = margin * loss_term * factor * damping;
  return std::isnan(q) ? 0.0 : q;
}

double multiplicative_score(double rtt_ms, double jitter_ms, double loss_ratio, double bw, double jb,
                            double loss_penalty_exponent) {
  if (jb == 0.0 || bw == 0.0) {
    LOG_DEBUG(kTarget, "quality score returning 0.0: zero bandwidth or jitter buffer",
              {{"bw_nominal", bw}, {"jitter_buffer_ms", jb}});
    return 0.0;
  }
  return limit_score(kQualityScale * multiplicative_factor(rtt_ms, jitter_ms, loss_ratio, bw, jb, loss_penalty_exponent));
}

double congestion_reactive_score(const ReportInputs& r) {
  double s = 0.0;
  switch (r.level < 4 ? r.level : 0) {
    case 0: s = std::min(4.0 + 2.0 * clamp01(1.5 - double(r.latency_ratio)), kQualityScale); break;
    case 1: s = 4.0 - 1.5 * clamp01(double(r.owd_gradient) * 0.125); break;
    case 2: s = 1.0 + 1.5 * clamp01(double(r.delivery_rate)); break;
    default: s = clamp01(double(r.delivery_rate)); break;
  }
  return limit_score(s);
}

double usable_bps(double rtt_ms, double jitter_ms, double loss_ratio, double bw, double jb,
                  double loss_penalty_exponent) {
  return std::max(bw * multiplicative_factor(rtt_ms, jitter_ms, loss_ratio, bw, jb, loss_penalty_exponent), 0.0);
}

}  // namespace corvane::quality
