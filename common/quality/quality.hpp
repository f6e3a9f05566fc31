#pragma once
// Path quality: a score from 0 to 5 that says how well a path can carry a live stream inside
// the receiver's jitter buffer, and the rate the path can usefully carry. Two ways to score:
// from the path's own measurements (round trip, jitter, loss, nominal rate), or from the
// server's congestion report on the path. Pure functions.

#include <cstdint>

namespace corvane::quality {

inline constexpr double kQualityScale = 5.0;

// What the scoring reads of a server congestion report.
struct ReportInputs {
  uint8_t level = 0;  // 0..3; anything above is treated as 0
  float owd_gradient = 0.0f;
  float latency_ratio = 0.0f;
  float delivery_rate = 0.0f;
};

// The multiplicative factor q in [0, 1] of the measured path (0 for a zero rate or jitter
// buffer): jitter-buffer margin x loss term x round-trip class x jitter damping.
double multiplicative_factor(double rtt_ms, double jitter_ms, double loss_ratio, double bw_nominal_bps,
                             double jitter_buffer_ms, double loss_penalty_exponent);
// 5 x the factor, in [0, 5]. Logs at DEBUG when the rate or the jitter buffer is 0.
double multiplicative_score(double rtt_ms, double jitter_ms, double loss_ratio, double bw_nominal_bps,
                            double jitter_buffer_ms, double loss_penalty_exponent);
// The score the server's congestion level implies, in [0, 5].
double congestion_reactive_score(const ReportInputs& r);
// The nominal rate x the multiplicative factor, >= 0.
double usable_bps(double rtt_ms, double jitter_ms, double loss_ratio, double bw_nominal_bps, double jitter_buffer_ms,
                  double loss_penalty_exponent);

}  // namespace corvane::quality
