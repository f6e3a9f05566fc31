#include "client/controller/supervision.hpp"
#include "common/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::supervision {

uint64_t backoff_seconds(uint32_t consecutive, uint64_t base_s, uint64_t max_s) noexcept {
  const size_t i = size_t(std::min<uint32_t>(std::max<uint32_t>(consecutive, 1), 4) - 1);
  const double s = std::round(double(HANDSHAKE_BACKOFF_LADDER_S[i]) / 60.0 * double(base_s));
  uint64_t whole = 0;
  if (!(s > 0.0)) whole = 0;
  else if (s >= 18446744073709551615.0) whole = std::numeric_limits<uint64_t>::max();
  else whole = uint64_t(s);
  return std::min(whole, max_s);
}

HandshakeBackoff arm_backoff(BackoffTable& table, const std::string& path_id, uint64_t now_us, uint64_t base_s,
                             uint64_t max_s) {
  auto [it, inserted] = table.try_emplace(path_id, HandshakeBackoff{now_us, 0});
  HandshakeBackoff& b = it->second;
  if (b.consecutive < std::numeric_limits<uint32_t>::max()) ++b.consecutive;
  const uint64_t s = backoff_seconds(b.consecutive, base_s, max_s);
  // A period that does not fit the clock saturates the deadline instead of wrapping.
  b.deadline_us = sat::add(now_us, sat::mul(s, 1'000'000));
  return b;
}

bool handshake_timed_out(uint64_t start_us, uint64_t now_us, uint64_t timeout_s) noexcept {
  const uint64_t elapsed = now_us > start_us ? now_us - start_us : 0;
  if (timeout_s > std::numeric_limits<uint64_t>::max() / 1'000'000) return false;
  return elapsed > timeout_s * 1'000'000;
}

std::optional<uint64_t> handshake_deadline_us(uint64_t start_us, uint64_t timeout_s) noexcept {
  if (timeout_s > std::numeric_limits<uint64_t>::max() / 1'000'000) return std::nullopt;
  const uint64_t t = timeout_s * 1'000'000;
  if (start_us > std::numeric_limits<uint64_t>::max() - t - 1) return std::nullopt;
  return start_us + t + 1;
}

std::optional<uint64_t> feedback_deadline_us(uint64_t last_feedback_us) noexcept {
  if (last_feedback_us == 0 || last_feedback_us > uint64_t(INT64_MAX - FEEDBACK_TIMEOUT_US - 1)) return std::nullopt;
  return last_feedback_us + uint64_t(FEEDBACK_TIMEOUT_US) + 1;
}

bool feedback_dead(uint64_t last_feedback_us, uint64_t now_us) noexcept {
  if (last_feedback_us == 0) return false;
  return int64_t(now_us) - int64_t(last_feedback_us) > FEEDBACK_TIMEOUT_US;
}

}  // namespace corvane::supervision
