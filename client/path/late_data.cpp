#include "client/path/late_data.hpp"

#include <algorithm>

#include "common/saturating.hpp"

namespace corvane::sender {

bool too_late_to_send(uint64_t enqueued_us, uint64_t now_us, uint64_t jitter_buffer_ms) noexcept {
  if (jitter_buffer_ms == 0 || now_us <= enqueued_us) return false;
  return now_us - enqueued_us > sat::mul(jitter_buffer_ms, 1000);
}

void QueueAges::add(uint64_t age_us) {
  ++n_;
  max_us_ = std::max(max_us_, age_us);
  if (ages_us_.size() < kMaxSamples) ages_us_.push_back(age_us);
}

QueueAgeSummary QueueAges::take() {
  QueueAgeSummary s;
  s.n = n_;
  if (!ages_us_.empty()) {
    const auto at = [&](double q) {
      const size_t k = std::min(size_t(double(ages_us_.size()) * q), ages_us_.size() - 1);
      std::nth_element(ages_us_.begin(), ages_us_.begin() + std::ptrdiff_t(k), ages_us_.end());
      return double(ages_us_[k]) / 1000.0;
    };
    s.p50_ms = at(0.5);
    s.p99_ms = at(0.99);
    s.max_ms = double(max_us_) / 1000.0;
  }
  ages_us_.clear();
  max_us_ = 0;
  n_ = 0;
  return s;
}

void LateDrops::add() {
  ++total_;
  ++pending_;
}

std::optional<uint64_t> LateDrops::report_due(uint64_t now_us) {
  if (pending_ == 0) return std::nullopt;
  if (reported_us_ && now_us < sat::add(*reported_us_, kLateReportIntervalUs)) return std::nullopt;
  reported_us_ = now_us;
  const uint64_t n = pending_;
  pending_ = 0;
  return n;
}

}  // namespace corvane::sender
