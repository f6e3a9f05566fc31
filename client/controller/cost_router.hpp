#pragma once
// Cost-sensitive routing: keeps adaptive traffic on the cheapest cost tier while that tier
// performs, opens the next dearer tier only after the cheapest one has stayed degraded for a
// hold time, and closes it again after the cheapest one has stayed healthy for another. The
// boundary is the eligibility frontier: a path whose tier lies above it is cost-filtered
// (dispatch leaves it out; the keepalive filler keeps it alive). Pure: time is an argument.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "client/controller/dispatch.hpp"
#include "common/config/client_config.hpp"

namespace corvane::cost_router {

enum class CostRouterMode : uint8_t { PrimaryOnly = 0, ActivatingCellular = 1, MixedMode = 2 };
std::string_view mode_name(CostRouterMode m) noexcept;

// A healthy cheapest-tier path recovers the tier only below this share of the threshold.
inline constexpr double RECOVERY_LATENCY_FACTOR = 0.8;

class CostRouter {
 public:
  explicit CostRouter(const config::CostSensitiveConfig& c);

  // One pass over the paths (their tier, RTT copy, quality score, handshake and health).
  // Does nothing unless cost routing is enabled.
  void update(uint64_t now_us, std::span<const dispatch::PathView> paths);

  // While a hold runs, the first instant at which it has lasted its time.
  std::optional<uint64_t> next_due_us() const noexcept;

  bool enabled() const noexcept { return enabled_; }
  std::optional<uint64_t> frontier() const noexcept { return frontier_; }
  CostRouterMode mode() const noexcept { return mode_; }
  // Cost routing is in force and `cost_tier` lies above the frontier.
  bool cost_filtered(uint64_t cost_tier) const noexcept { return enabled_ && frontier_ && cost_tier > *frontier_; }
  // The frontier as dispatch applies it: none unless cost routing is in force.
  std::optional<uint64_t> dispatch_frontier() const noexcept { return enabled_ ? frontier_ : std::nullopt; }

 private:
  std::optional<uint64_t> frontier_;
  std::optional<uint64_t> degraded_since_;
  std::optional<uint64_t> recovered_since_;
  double latency_threshold_ms_;
  double degradation_hold_s_;
  double recovery_hold_s_;
  double min_primary_quality_;
  bool enabled_;
  CostRouterMode mode_ = CostRouterMode::PrimaryOnly;
};

}  // namespace corvane::cost_router
