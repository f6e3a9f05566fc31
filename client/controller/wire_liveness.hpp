#pragma once
// Wire liveness of one path: a path whose socket reports fatal send errors, or to which the
// controller keeps queueing packets while the server says it receives nothing on it, is
// demoted at once instead of waiting for the health machine to notice. Pure: the caller
// passes the time, the counters and the server's receive rates, and acts on the decision.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/saturating.hpp"

namespace corvane::wire_liveness {

inline constexpr uint64_t LIVENESS_SAMPLE_INTERVAL_US = 500'000;
inline constexpr uint64_t LIVENESS_WINDOW_US = 2'000'000;
inline constexpr uint32_t FATAL_SEND_ERROR_DEMOTE_DELTA = 3;
inline constexpr uint32_t ZERO_RECV_DEMOTE_SAMPLES = 5;
inline constexpr size_t LIVENESS_RING_CAPACITY = 8;

struct LivenessSample {
  uint64_t at_us = 0;
  uint64_t dispatched = 0;
};

// What the check needs to know of the path in this pass.
struct LivenessInputs {
  uint32_t fatal_send_errors = 0;  // the path's counter now
  uint64_t dispatched = 0;         // copies queued on the path during the whole session
  bool is_sole_survivor = false;
};

// The server's receive rates on the path (latest and peak), read only when a sample is taken.
struct ServerReceive {
  uint32_t latest = 0;
  uint32_t peak = 0;
};

struct LivenessDecision {
  uint32_t fatal_delta = 0;         // new fatal send errors since the last pass
  bool demote_send_errors = false;  // 3 or more new ones, not the sole survivor
  bool demote_zero_recv = false;    // 5th zero-receive sample in a row, not the sole survivor
};

class WireLiveness {
 public:
  // One pass. `server_receive` is called only when a sample is due.
  template <class ReadServerReceive>
  LivenessDecision check(uint64_t now_us, const LivenessInputs& in, ReadServerReceive&& server_receive) {
    LivenessDecision d = check_send_errors(in);
    if (!sample_due(now_us)) return d;
    const bool active = take_sample(now_us, in.dispatched);
    d.demote_zero_recv = zero_receive_step(active, server_receive(), in.is_sole_survivor);
    return d;
  }

  // When the next sample is taken: at once before the first one, else one interval after
  // the last.
  uint64_t next_sample_us() const noexcept {
    if (!has_sample_time_) return 0;
    return sat::add(last_sample_us_, LIVENESS_SAMPLE_INTERVAL_US);
  }

  uint32_t zero_recv_streak() const noexcept { return zero_recv_streak_; }
  uint32_t last_fatal_send_errors() const noexcept { return last_fatal_; }
  size_t samples() const noexcept { return count_; }

 private:
  LivenessDecision check_send_errors(const LivenessInputs& in);
  bool sample_due(uint64_t now_us);
  // Drops samples older than the window, says whether packets were queued within it, and
  // records (now, dispatched).
  bool take_sample(uint64_t now_us, uint64_t dispatched);
  bool zero_receive_step(bool dispatch_active, ServerReceive r, bool is_sole_survivor);

  std::array<LivenessSample, LIVENESS_RING_CAPACITY> ring_{};
  size_t head_ = 0;  // where the next sample goes
  size_t count_ = 0;
  bool has_sample_time_ = false;
  uint64_t last_sample_us_ = 0;
  uint32_t zero_recv_streak_ = 0;
  uint32_t last_fatal_ = 0;
};

}  // namespace corvane::wire_liveness
