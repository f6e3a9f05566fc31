#include "client/controller/wire_liveness.hpp"

namespace corvane::wire_liveness {

LivenessDecision WireLiveness::check_send_errors(const LivenessInputs& in) {
  LivenessDecision d;
  d.fatal_delta = in.fatal_send_errors > last_fatal_ ? in.fatal_send_errors - last_fatal_ : 0;
  last_fatal_ = in.fatal_send_errors;
  d.demote_send_errors = d.fatal_delta >= FATAL_SEND_ERROR_DEMOTE_DELTA && !in.is_sole_survivor;
  return d;
}

bool WireLiveness::sample_due(uint64_t now_us) {
  if (has_sample_time_) {
    if (now_us < last_sample_us_) return false;  // clock behind the last sample: not yet
    if (now_us - last_sample_us_ < LIVENESS_SAMPLE_INTERVAL_US) return false;
  }
  has_sample_time_ = true;
  last_sample_us_ = now_us;
  return true;
}

bool WireLiveness::take_sample(uint64_t now_us, uint64_t dispatched) {
  // Oldest sample first: it sits `count_` places behind the head.
  if (now_us >= LIVENESS_WINDOW_US) {
    const uint64_t cutoff = now_us - LIVENESS_WINDOW_US;
    while (count_ > 0) {
      const size_t oldest = (head_ + LIVENESS_RING_CAPACITY - count_) % LIVENESS_RING_CAPACITY;
      if (ring_[oldest].at_us >= cutoff) break;
      --count_;
    }
  }
  bool active = false;
  if (count_ > 0) {
    const size_t oldest = (head_ + LIVENESS_RING_CAPACITY - count_) % LIVENESS_RING_CAPACITY;
    active = ring_[oldest].dispatched < dispatched;
  }
  ring_[head_] = {now_us, dispatched};
  head_ = (head_ + 1) % LIVENESS_RING_CAPACITY;
  if (count_ < LIVENESS_RING_CAPACITY) ++count_;
  return active;
}

bool WireLiveness::zero_receive_step(bool dispatch_active, ServerReceive r, bool is_sole_survivor) {
  if (!(dispatch_active && r.peak != 0 && r.latest == 0)) {
    zero_recv_streak_ = 0;
    return false;
  }
  const uint32_t next = zero_recv_streak_ == UINT32_MAX ? UINT32_MAX : zero_recv_streak_ + 1;
  if (next < ZERO_RECV_DEMOTE_SAMPLES) {
    zero_recv_streak_ = next;
    return false;
  }
  if (is_sole_survivor) return false;  // the streak stays just below the trigger
  zero_recv_streak_ = 0;
  return true;
}

}  // namespace corvane::wire_liveness
