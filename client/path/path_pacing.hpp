#pragma once
// Pacing of a path's transmit loop: how many packets one pass may send (a token bucket in
// units of 1104 bytes, refilled at the congestion controller's rate) and how long the thread
// sleeps between passes (the time one unit takes at that rate, at most 100 ms). Every packet
// counts as one unit whatever its size.
//
// The bucket is pure (time comes in as now_us); pause() is the thin part that sleeps.

#include <cstdint>

#include "common/bytes.hpp"
#include "common/transport/packet.hpp"

namespace corvane::sender {

inline constexpr uint64_t PACER_BURST_PACKETS = 15;
inline constexpr uint64_t MAX_PACING_PAUSE_US = 100'000;
// A burst never exceeds 15 units: 16,560 bytes.
inline constexpr double kBucketCapBytes = double(PACER_BURST_PACKETS * transport::TX_PAYLOAD_BYTES);
// Below this rate one unit takes longer than MAX_PACING_PAUSE_US: the pause is capped.
inline constexpr uint64_t kPauseCapRateBps = transport::TX_PAYLOAD_BYTES * 8 * 1'000'000 / MAX_PACING_PAUSE_US;

class PathPacer {
 public:
  // start_us: the thread's start, the time of the "previous" refill for the first pass.
  explicit PathPacer(uint64_t start_us) : last_refill_us_(start_us) {}

  // Once per pass before the burst: adds rate x elapsed time (a zero rate counts as 1 bit/s)
  // and returns the burst size, 1 to 15 packets. Every pass may send at least one packet.
  uint32_t refill(uint64_t pacing_bps, uint64_t now_us);
  // Once per pass after the burst (and the ProbeBw fill) with the packets sent.
  void spend(uint32_t sent);

  double tokens() const noexcept { return tokens_; }

 private:
  double tokens_ = 0.0;  // bytes
  uint64_t last_refill_us_;
};

// The pause after a pass at a rate.
struct PacingPause {
  uint64_t rate_bps = 1;           // the rate used, at least 1
  uint64_t computed_pause_us = 0;  // the time one 1104-byte unit takes at that rate
  uint64_t sleep_us = 0;           // computed_pause_us, at most MAX_PACING_PAUSE_US
  bool capped = false;             // below kPauseCapRateBps: the WARN is due
};
PacingPause pacing_pause(uint64_t pacing_bps) noexcept;

// Sleeps the pause precisely; logs WARN "Pacing pause exceeded MAX_PACING_PAUSE_US — capping"
// {rate, mtu, computed_pause_us} when it was capped.
void pause(const PacingPause& p);

// Dummy packets that fill a burst which ran dry while the path probes for bandwidth: the
// rest of the burst, or none when not probing or when the queues still hold packets.
uint32_t probe_fill_count(bool probing_bw, bool ran_dry, uint32_t burst, uint32_t sent) noexcept;
// The payload of such a Dummy: 1104 zero bytes (shared, allocated once).
const Bytes& probe_fill_payload();

}  // namespace corvane::sender
