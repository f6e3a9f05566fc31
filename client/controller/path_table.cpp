/*
 * Hands out sender ids, turns costs, rates and latency limits into bounded integers, and flattens
 * a path entry into the view dispatch reads. The calculations depend on their arguments alone; the
 * id table is the only state kept between calls.
 */
#include "client/controller/path_table.hpp"

#include <cmath>
#include <limits>

#include "client/path/fec_application.hpp"

namespace corvane::controller {

uint8_t PathEntry::current_sender_id() const { return handle.stats ? handle.stats->snapshot().sender_id : 0; }

uint8_t SenderIds::sticky(const std::string& path_id) {
  if (const auto it = by_path_.find(path_id); it != by_path_.end()) return it->second;
  const uint8_t id = next_;
  by_path_.emplace(path_id, id);
  // Ids run from 1 to 255 and 0 is never handed out. Entries are not removed, so the 256th
  // distinct path shares id 1 with the first.
  next_ = (next_ >= 1 && next_ <= 254) ? uint8_t(next_ + 1) : uint8_t(1);
  return id;
}

uint64_t cost_tier(double cost_per_gb) noexcept {
  if (!std::isfinite(cost_per_gb) || cost_per_gb <= 0.0) return 0;
  const double scaled = std::round(cost_per_gb * 1000.0);  // half away from zero
  if (scaled >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(scaled);
}

uint64_t fec_budget_bps(uint64_t target_bitrate_bps, uint8_t share_pct) noexcept {
  if (share_pct == 0) return 0;
  const unsigned __int128 product = (unsigned __int128)target_bitrate_bps * share_pct;
  // The cap applies before the division. At 6,000,000 bps and a share of 10, the result is
  // 60,000,000 / 300 = 200,000.
  const unsigned __int128 capped = std::min<unsigned __int128>(product, std::numeric_limits<uint64_t>::max());
  return uint64_t(capped / 300);
}

InterleaverDepth clamp_interleaver(uint8_t requested, uint64_t min_jb_ms, uint32_t max_hold_ms, uint16_t block,
                                   uint64_t pacing_rate_bps, std::string_view fec_mode) {
  uint8_t effective = 1;
  if (requested >= 2) {
    const uint64_t budget = min_jb_ms >= 15 ? min_jb_ms - 15 : 0;
    if (budget >= max_hold_ms && pacing_rate_bps != 0) {
      const uint64_t slack = budget - max_hold_ms;
      // One block of full-size packets at the pacing rate: block x 1500 bytes x 8 bits, in ms.
      const uint64_t block_ms = uint64_t(block) * 12'000'000 / pacing_rate_bps;
      // A block time under 1 ms truncates to 0 and must not reach the division below. Otherwise,
      // 60 ms of slack and 20 ms blocks cut a request of 8 to 60 / 20 + 1 = 4.
      if (block_ms == 0) effective = requested;
      else effective = uint8_t(std::min<uint64_t>(requested, slack / block_ms + 1));
    }
  }
  if (fec_mode == sender::kSlidingWindowMode) effective = 1;
  const uint8_t req = requested < 1 ? 1 : requested;
  // A request of 0 counts as 1, so it is not reported as clamped.
  return {effective, effective < req};
}

dispatch::PathView view_of(const PathEntry& e) {
  dispatch::PathView v;
  v.name = e.info.name;
  v.mac = e.info.mac;
  // Read at the time of the call, unlike the figures below, which were stored in the entry
  // earlier.
  v.handshake_confirmed = e.handle.handshake_confirmed && e.handle.handshake_confirmed->load();
  v.tx_mode = e.tx_mode;
  v.health = e.health;
  v.cost_tier = e.cost_tier;
  v.report_present = e.report_present;
  v.avg_latency_ms = e.avg_latency_ms;
  v.report_received_us = e.report_received_us;
  v.quality_score = e.quality_score;
  v.usable_bps = e.usable_bps;
  v.capacity_bps = e.capacity_bps;
  v.fec_share = e.fec_share;
  v.rtt_ms = e.rtt_ms;
  return v;
}

}  // namespace corvane::controller
