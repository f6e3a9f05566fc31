#pragma once
// Filler packets for paths that get no data: keepalives for confirmed paths the cost router
// keeps out of use, health probes for confirmed paths under test (Probing). The server
// answers every path with feedback, which keeps the watchdog and the health machine fed.
// A filler always goes out as a Dummy packet and never enters FEC. Pure decisions.

#include <cstdint>
#include <optional>

#include "client/controller/dispatch.hpp"
#include "client/shared/path_shared.hpp"

namespace corvane::health_fillers {

using dispatch::PathHealthState;

// What the filler duties read of one path.
struct FillerPath {
  bool handshake_confirmed = false;
  PathHealthState health = PathHealthState::Active;
  uint64_t cost_tier = 0;
};

// The cost router's state as the keepalive duty reads it: which tiers are kept out of use.
struct CostFilter {
  bool enabled = false;               // cost routing is on
  std::optional<uint64_t> frontier;   // tiers above it are filtered
  bool filtered(uint64_t cost_tier) const noexcept { return enabled && frontier && cost_tier > *frontier; }
};

// 1 / min(pps, 10) s; never (the largest value) when pps is not above 0.
uint64_t keepalive_interval_us(double probe_keepalive_pps) noexcept;
// 1 / max(hz, 0.1) s: at most 10 s (not-a-number counts as 0.1).
uint64_t probe_interval_us(double probing_rate_hz) noexcept;

// A cost-filtered, confirmed and usable path gets keepalives.
bool wants_keepalive(const FillerPath& p, const CostFilter& cost) noexcept;
// A confirmed path in Probing gets health probes (cost-filtered or not).
bool wants_probe(const FillerPath& p) noexcept;

// One filler record: a one-byte payload shared by all fillers, sent as a Dummy.
sender::TxPacket filler_packet(uint64_t now_us);

}  // namespace corvane::health_fillers
