#include "client/controller/capacity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/saturating.hpp"

namespace corvane::capacity {

void StreamUnits::add(size_t payload_bytes) noexcept {
  // Smoothed over some hundred packets: the mix of sizes, not each one.
  const double x = double(payload_bytes);
  avg_bytes_ = avg_bytes_ == 0.0 ? x : avg_bytes_ + (x - avg_bytes_) / 256.0;
}

double StreamUnits::units_per_bit() const noexcept {
  return avg_bytes_ >= 1.0 ? kBitsPerUnit / (avg_bytes_ * 8.0) : 1.0;
}

bool InputRate::gone(uint64_t now_us) const noexcept {
  const uint64_t end_us = sat::add(second_start_us_, kSecondUs);
  return now_us > end_us && now_us - end_us > kWindowUs;
}

void InputRate::add(uint64_t now_us, size_t payload_bytes) noexcept {
  if (!first_us_ || gone(now_us)) {
    first_us_ = second_start_us_ = now_us;
    bytes_ = 0;
    seconds_ = WindowedMax(kWindowUs);
  } else if (now_us - std::min(now_us, second_start_us_) >= kSecondUs) {
    seconds_.add(second_start_us_ + kSecondUs, sat::mul(bytes_, 8));
    second_start_us_ += (now_us - second_start_us_) / kSecondUs * kSecondUs;
    bytes_ = 0;
  }
  bytes_ = sat::add(bytes_, payload_bytes);
}

uint64_t InputRate::bps(uint64_t now_us) const noexcept {
  if (!first_us_ || gone(now_us)) return 0;
  const uint64_t bits = sat::mul(bytes_, 8);
  const uint64_t since_first_us = now_us - std::min(now_us, *first_us_);
  if (since_first_us < kSecondUs) {
    const double bps = double(bits) * 1e6 / double(std::max(since_first_us, kFirstSpanUs));
    return bps >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(bps);
  }
  return std::max(seconds_.max(now_us), bits);
}

std::optional<uint64_t> InputRate::running_us(uint64_t now_us) const noexcept {
  if (!first_us_ || gone(now_us)) return std::nullopt;
  return now_us - std::min(now_us, *first_us_);
}

void weigh_quality_in(std::span<double> factors, double weight) noexcept {
  const double w = std::isfinite(weight) ? std::clamp(weight, 0.0, 1.0) : 1.0;
  if (w >= 1.0) return;
  double sum = 0.0;
  size_t n = 0;
  for (double q : factors)
    if (std::isfinite(q) && q > 0.0) {
      sum += q;
      ++n;
    }
  if (n == 0) return;
  const double mean = sum / double(n);
  for (double& q : factors)
    if (std::isfinite(q) && q > 0.0) q = mean + w * (q - mean);
}

double quality_weight(std::optional<uint64_t> running_us) noexcept {
  if (!running_us || *running_us >= kQualityRampUs) return 1.0;
  return double(*running_us) / double(kQualityRampUs);
}

uint64_t path_bandwidth_bps(uint64_t pacing_bps, uint64_t sustainable_bps) noexcept {
  return sustainable_bps != 0 ? std::min(pacing_bps, sustainable_bps) : pacing_bps;
}

double loadable_bps(uint64_t pacing_bps, uint64_t sustainable_bps) noexcept {
  return double(path_bandwidth_bps(pacing_bps, sustainable_bps)) * kLoadableShare;
}

StreamFit fit_stream(std::span<const PathLoad> adaptive, double stream_bps) noexcept {
  StreamFit fit;
  fit.stream_bps = stream_bps > 0.0 ? stream_bps : 0.0;
  double weight = 0.0, weighted = 0.0, plain = 0.0, floor_weighted = 0.0, floor_plain = 0.0;
  for (const PathLoad& p : adaptive) {
    const double f = std::isfinite(p.fec_share) && p.fec_share > 0.0 ? p.fec_share : 0.0;
    const double fl = std::isfinite(p.fec_floor) && p.fec_floor > 0.0 ? std::min(p.fec_floor, f) : 0.0;
    const double w = std::isfinite(p.usable_bps) && p.usable_bps > 0.0 ? p.usable_bps : 0.0;
    fit.capacity_bps += std::isfinite(p.capacity_bps) && p.capacity_bps > 0.0 ? p.capacity_bps : 0.0;
    weight += w;
    weighted += w * f;
    plain += f;
    floor_weighted += w * fl;
    floor_plain += fl;
  }
  if (adaptive.empty()) return fit;
  fit.fec_share = weight > 0.0 ? weighted / weight : plain / double(adaptive.size());
  fit.fec_floor = weight > 0.0 ? floor_weighted / weight : floor_plain / double(adaptive.size());
  const double yielding = fit.fec_share - fit.fec_floor;
  if (fit.stream_bps == 0.0 || !(yielding > 0.0) || !fit.short_of_capacity()) return fit;
  // What the capacity leaves over the stream and the FEC that stays, as a part of the FEC
  // that may give way.
  const double k = std::clamp((fit.capacity_bps - fit.stream_bps * (1.0 + fit.fec_floor)) / (fit.stream_bps * yielding),
                              0.0, 1.0);
  fit.fec_scale_permille = uint32_t(std::floor(k * double(kFullScalePermille)));
  return fit;
}

}  // namespace corvane::capacity
