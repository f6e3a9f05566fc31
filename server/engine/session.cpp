#include "server/engine/session.hpp"

#include <algorithm>

#include "common/saturating.hpp"

namespace corvane::receiver {
namespace {

uint64_t sat_mul_1000(uint64_t v) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return v > kMax / 1000 ? kMax : v * 1000;
}

}  // namespace

SenderState::SenderState(const transport::SocketAddr& a, ReplyRoutePtr r, uint32_t feedback_interval_ms,
                         uint64_t now_us)
    : congestion(feedback_interval_ms),
      addr(a),
      route(std::move(r)),
      last_feedback_us(now_us),
      last_nack_step_us(now_us),
      rate_window_start_us(now_us),
      last_seen_us(now_us) {}

RetiredCounts SenderState::lifetime_counts() const noexcept {
  RetiredCounts c = earlier_attaches;
  c += RetiredCounts{loss.packets_total(), loss.lost_total(), loss.recovered_total(), 0};
  return c;
}

void SenderState::reset_statistics(uint32_t feedback_interval_ms, uint64_t now_us) {
  earlier_attaches = lifetime_counts();
  loss = LossTracker{};
  congestion = feedback::CongestionDetector(feedback_interval_ms);
  last_feedback_us = now_us;
  last_nack_step_us = now_us;
  rate_window_start_us = now_us;
  last_seen_us = now_us;
  rate_bytes = rate_packets = rate_retransmits = 0;
  throughput_bps = 0;
  retransmit_rate_pct = 0.0;
  owd_ms = 0.0;
  error_rate_pct = 0.0;
  fec_rx_total = retransmits_total = 0;
  early_congestion_total = active_congestion_total = 0;
  congestion_level = 0;
}

std::pair<uint64_t, uint64_t> jitter_bounds_us(uint64_t jitter_buffer_ms, uint64_t min_jitter_buffer_ms) noexcept {
  const uint64_t a = sat_mul_1000(jitter_buffer_ms);
  const uint64_t b = sat_mul_1000(min_jitter_buffer_ms);
  const uint64_t upper = std::max<uint64_t>(std::max(a, b), 1);
  const uint64_t lower = std::min(std::min(a, b), upper);
  return {lower, upper};
}

SessionState::SessionState(uint64_t jb_ms, uint64_t min_jb_ms, uint64_t timeout, uint64_t now_us)
    : grace_ms(jb_ms),
      jitter_buffer_ms(jb_ms),
      min_jitter_buffer_ms(min_jb_ms),
      timeout_us(timeout),
      created_us(now_us),
      last_activity_us(now_us),
      last_delivery_us(now_us),
      jb(jb_ms, min_jb_ms) {}

bool SessionState::has_member(uint8_t sender_id) const noexcept {
  return std::find(senders.begin(), senders.end(), sender_id) != senders.end();
}

bool SessionState::carries_retransmission(uint64_t now_us) const noexcept {
  if (resent || first_request_us == 0) return true;
  const uint64_t unanswered = std::max(kUnansweredRequestsUs, sat::mul(jb.max_us(), 2));
  return now_us - std::min(now_us, first_request_us) < unanswered;
}

uint64_t SessionState::grace_deadline_from(uint64_t now_us) const noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t grace_us = sat_mul_1000(grace_ms);
  return now_us > kMax - grace_us ? kMax : now_us + grace_us;
}

}  // namespace corvane::receiver
