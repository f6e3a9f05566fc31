#include "client/path/path_pacing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "common/log.hpp"
#include "common/transport/pacer.hpp"

namespace corvane::sender {

namespace {
constexpr std::string_view kTarget = "corvane_client::sender";
constexpr double kUnitBytes = double(transport::TX_PAYLOAD_BYTES);
}  // namespace

uint32_t PathPacer::refill(uint64_t pacing_bps, uint64_t now_us) {
  const uint64_t dt_us = now_us > last_refill_us_ ? now_us - last_refill_us_ : 0;
  last_refill_us_ = now_us;
  // rate x 0.125 x seconds, written as bits x µs / 8e6 so that whole units come out exact.
  tokens_ += double(std::max<uint64_t>(pacing_bps, 1)) * double(dt_us) / 8'000'000.0;
  tokens_ = std::min(tokens_, kBucketCapBytes);
  const double units = std::floor(tokens_ / kUnitBytes);
  if (!(units >= 1.0)) return 1;
  return uint32_t(std::min<double>(units, double(PACER_BURST_PACKETS)));
}

void PathPacer::spend(uint32_t sent) {
  if (sent == 0) return;
  tokens_ -= double(sent) * kUnitBytes;
  if (tokens_ < 0.0) tokens_ = 0.0;
}

PacingPause pacing_pause(uint64_t pacing_bps) noexcept {
  PacingPause p;
  p.rate_bps = std::max<uint64_t>(pacing_bps, 1);
  p.computed_pause_us = transport::TX_PAYLOAD_BYTES * 8 * 1'000'000 / p.rate_bps;
  p.sleep_us = std::min(p.computed_pause_us, MAX_PACING_PAUSE_US);
  p.capped = pacing_bps < kPauseCapRateBps;
  return p;
}

void pause(const PacingPause& p) {
  if (p.capped)
    LOG_WARN(kTarget, "Pacing pause exceeded MAX_PACING_PAUSE_US — capping",
             {{"rate", p.rate_bps}, {"mtu", uint64_t(transport::TX_PAYLOAD_BYTES)},
              {"computed_pause_us", p.computed_pause_us}});
  transport::precise_sleep(std::chrono::microseconds(p.sleep_us));
}

uint32_t probe_fill_count(bool probing_bw, bool ran_dry, uint32_t burst, uint32_t sent) noexcept {
  if (!probing_bw || !ran_dry || sent >= burst) return 0;
  return burst - sent;
}

const Bytes& probe_fill_payload() {
  static const Bytes zeros(std::vector<uint8_t>(transport::TX_PAYLOAD_BYTES, 0));
  return zeros;
}

}  // namespace corvane::sender
