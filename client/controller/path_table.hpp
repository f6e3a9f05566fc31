#pragma once
// The dispatch thread's table of live paths, and the pure rules of adding one: sticky
// sender ids per path identity, the cost tier, the FEC budget and the interleaver clamp.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "client/controller/dispatch.hpp"
#include "client/controller/path_health.hpp"
#include "client/controller/wire_liveness.hpp"
#include "client/interfaces/interface_monitor.hpp"
#include "client/shared/path_shared.hpp"
#include "common/config/types.hpp"

namespace corvane::controller {

using interface_monitor::InterfaceInfo;

// One live path.
struct PathEntry {
  sender::SenderHandle handle;
  InterfaceInfo info;  // the interface type is the effective one (after its override)
  // The health state readers see; the loop copies it from `health_machine` after every step.
  dispatch::PathHealthState health = dispatch::PathHealthState::Active;
  path_health::PathHealth health_machine{config::QualityScoringConfig{}, {}, 0, 0};
  wire_liveness::WireLiveness liveness;
  uint64_t handshake_start_us = 0;
  // The server's latest congestion report, as last copied by the loop.
  bool report_present = false;
  sender::CongestionStateEntry report;
  double avg_latency_ms = 0.0;
  uint64_t report_received_us = 0;
  // The path's statistics as last copied by the loop.
  double rtt_ms = 0.0;
  double loss_ratio = 0.0;
  sender::LossWindow::Figure loss_window;
  double jitter_ms = 0.0;
  uint64_t pacing_rate_bps = 0;
  double quality_score = 5.0;
  double usable_bps = 0.0;
  // What the path can carry (its rate, or what it has carried when that is lower), the FEC
  // percentage it wants (from its statistics) and the share of FEC it sends after the
  // session's scale.
  double capacity_bps = 0.0;
  uint8_t fec_wanted_pct = 0;
  uint8_t fec_floor_pct = 0;  // the part of fec_wanted_pct that does not give way
  double fec_share = 0.0;
  double cost_per_gb = 0.0;
  uint64_t cost_tier = 0;
  uint16_t fec_block_size = 0;
  config::TxMode tx_mode = config::TxMode::Adaptive;
  uint8_t fec_redundancy_pct = 0;
  // A copy was queued on the path without waking its transmit loop (Controller::wake_paths).
  bool wake_owed = false;

  // The id the path's threads use now (the one it started with, or the server's).
  uint8_t current_sender_id() const;
};

// By interface name. Only the dispatch thread touches it.
using PathTable = std::map<std::string, PathEntry, std::less<>>;

// Each path identity keeps one sender_id for the session: 1, 2, ..., 255, then 1 again.
class SenderIds {
 public:
  uint8_t sticky(const std::string& path_id);
  uint8_t next() const noexcept { return next_; }

 private:
  std::map<std::string, uint8_t, std::less<>> by_path_;
  uint8_t next_ = 1;
};

// round(cost_per_gb x 1000) for a finite positive cost (saturating), else 0.
uint64_t cost_tier(double cost_per_gb) noexcept;
// floor(target x share / 300): the path's wire-rate FEC budget; 0 when the share is 0.
uint64_t fec_budget_bps(uint64_t target_bitrate_bps, uint8_t max_fec_share_of_target_pct) noexcept;

// The interleaver depth that fits the latency budget: the hold time and the blocks the
// interleaver spans must fit the smallest jitter buffer less 15 ms; sliding-window FEC
// never interleaves.
struct InterleaverDepth {
  uint8_t effective = 1;
  bool clamped = false;  // effective < requested
};
InterleaverDepth clamp_interleaver(uint8_t requested, uint64_t min_jitter_buffer_ms, uint32_t max_hold_ms,
                                   uint16_t fec_block_size, uint64_t pacing_rate_bps, std::string_view fec_mode);

// The loop's view of a path for dispatch.
dispatch::PathView view_of(const PathEntry& e);

}  // namespace corvane::controller
