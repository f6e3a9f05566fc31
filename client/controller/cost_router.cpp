/*
 * Moves the boundary between open and closed cost tiers one tier at a time, judging only the paths
 * of the cheapest tier. Each update sorts the tiers present, decides whether the cheapest is
 * degraded, recovered or neither, and runs a hold for the first two; the boundary moves when a
 * hold has lasted its time. The boundary and the hold start times persist between calls, so
 * updates must keep coming with a clock that does not run back. next_due_us tells the caller when
 * a running hold will be ready to act.
 */
#include "client/controller/cost_router.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/log.hpp"

namespace corvane::cost_router {
namespace {

constexpr std::string_view kTarget = "corvane_client::cost_router";

double elapsed_s(uint64_t now_us, uint64_t since_us) {
  return now_us > since_us ? double(now_us - since_us) / 1e6 : 0.0;  // a clock behind counts as 0
}

// A cheapest-tier path that dispatch could send on: confirmed, not Demoted, and not an
// adaptive path held in Probing. A tier of paths that dispatch cannot use carries nothing, so
// it must count as degraded, or the dearer tiers would stay shut while nothing is sent.
bool usable(const dispatch::PathView& p) {
  if (!p.handshake_confirmed || p.health == dispatch::PathHealthState::Demoted) return false;
  // A FULL path in Probing still counts, because dispatch keeps sending copies on it.
  return !(p.health == dispatch::PathHealthState::Probing && p.tx_mode != config::TxMode::Full);
}

}  // namespace

std::string_view mode_name(CostRouterMode m) noexcept {
  switch (m) {
    case CostRouterMode::PrimaryOnly: return "PrimaryOnly";
    case CostRouterMode::ActivatingCellular: return "ActivatingCellular";
    case CostRouterMode::MixedMode: return "MixedMode";
  }
  return "PrimaryOnly";
}

CostRouter::CostRouter(const config::CostSensitiveConfig& c)
    : latency_threshold_ms_(c.latency_threshold_ms),
      degradation_hold_s_(c.degradation_hold_s),
      recovery_hold_s_(c.recovery_hold_s),
      min_primary_quality_(c.min_primary_quality),
      enabled_(c.enabled) {}

namespace {
// The first instant t >= since with elapsed_s(t, since) >= hold_s; none when there is none.
std::optional<uint64_t> hold_end_us(uint64_t since_us, double hold_s) {
  if (!(hold_s > 0.0)) return since_us;
  const double us = std::ceil(hold_s * 1e6);
  // 1.8e19 lies just below 2^64, so neither the conversion nor the sum can overflow; a longer or
  // infinite hold has no end to report.
  if (!(us < 1.8e19) || double(since_us) + us >= 1.8e19) return std::nullopt;
  uint64_t t = since_us + uint64_t(us);
  // The product is rounded: settle on the exact instant the comparison changes.
  while (t > since_us && elapsed_s(t - 1, since_us) >= hold_s) --t;
  while (elapsed_s(t, since_us) < hold_s) ++t;
  return t;
}
}  // namespace

// Uses the same elapsed_s comparison as update, so an update at the returned instant acts at once
// and not one microsecond short.
std::optional<uint64_t> CostRouter::next_due_us() const noexcept {
  if (!enabled_) return std::nullopt;
  std::optional<uint64_t> due;
  for (const auto& [since, hold] : {std::pair{degraded_since_, degradation_hold_s_}, std::pair{recovered_since_, recovery_hold_s_}}) {
    if (!since) continue;
    const auto t = hold_end_us(*since, hold);
    if (t && (!due || *t < *due)) due = t;
  }
  return due;
}

void CostRouter::update(uint64_t now_us, std::span<const dispatch::PathView> paths) {
  if (!enabled_) return;
  if (paths.empty()) {
    frontier_.reset();
    degraded_since_.reset();
    recovered_since_.reset();
    return;
  }
  std::vector<uint64_t> tiers;
  tiers.reserve(paths.size());
  for (const auto& p : paths) tiers.push_back(p.cost_tier);
  std::sort(tiers.begin(), tiers.end());
  tiers.erase(std::unique(tiers.begin(), tiers.end()), tiers.end());
  const uint64_t cheapest = tiers.front(), highest = tiers.back();
  const uint64_t current = frontier_.value_or(cheapest);
  // Tiers come and go with their paths: a frontier of 5 becomes 3 when only tiers 1 and 3 are
  // left.
  const uint64_t clamped = std::clamp(current, cheapest, highest);
  // Needs a tier above t, as next_below needs one under it; the conditions before the calls ensure
  // this. With tiers 1, 3 and 7, the steps from 3 lead to 7 and to 1.
  const auto next_above = [&](uint64_t t) { return *std::upper_bound(tiers.begin(), tiers.end(), t); };
  const auto next_below = [&](uint64_t t) { return *(std::lower_bound(tiers.begin(), tiers.end(), t) - 1); };

  bool any_member = false, all_bad = true, some_good = false;
  for (const auto& p : paths) {
    if (p.cost_tier != cheapest || !usable(p)) continue;
    any_member = true;
    const bool bad = p.rtt_ms > latency_threshold_ms_ || p.quality_score < min_primary_quality_;
    all_bad = all_bad && bad;
    // With a threshold of 100 ms, an RTT above 100 is bad and one up to 80 is good. Between them,
    // or at 0, the RTT speaks for neither side, which keeps the frontier from flapping.
    some_good = some_good || (p.rtt_ms > 0.0 && p.rtt_ms <= RECOVERY_LATENCY_FACTOR * latency_threshold_ms_ &&
                              p.quality_score >= min_primary_quality_);
  }
  const bool degraded = !any_member || all_bad;
  const bool recovered = any_member && some_good;

  uint64_t f = clamped;
  if (degraded && std::max(cheapest, current) < highest) {
    if (!degraded_since_) {
      degraded_since_ = now_us;
      if (degradation_hold_s_ <= 0.0) {
        f = next_above(clamped);
        LOG_INFO(kTarget, "Cost router: cheapest tier degraded (instant hold) — promoting", {{"new_frontier", f}});
        degraded_since_.reset();
      }
    } else if (elapsed_s(now_us, *degraded_since_) >= degradation_hold_s_) {
      f = next_above(clamped);
      LOG_INFO(kTarget, "Cost router: cheapest tier degraded — promoting eligibility frontier",
               {{"new_frontier", f}, {"hold_s", degradation_hold_s_}});
      // The next tier needs a full new hold: with 5 s and an update every second from 0, tiers
      // open at 5 s and 11 s.
      degraded_since_.reset();
    }
  } else {
    degraded_since_.reset();
  }

  if (recovered && cheapest < f) {
    if (!recovered_since_) {
      recovered_since_ = now_us;
      if (recovery_hold_s_ <= 0.0) {
        f = next_below(f);
        LOG_INFO(kTarget, "Cost router: cheapest tier recovered (instant hold) — demoting", {{"new_frontier", f}});
        recovered_since_.reset();
      }
    } else if (elapsed_s(now_us, *recovered_since_) >= recovery_hold_s_) {
      f = next_below(f);
      LOG_INFO(kTarget, "Cost router: cheapest tier recovered — demoting eligibility frontier",
               {{"new_frontier", f}, {"hold_s", recovery_hold_s_}});
      recovered_since_.reset();
    }
  } else {
    // One update without a good path restarts the recovery hold from nothing.
    recovered_since_.reset();
  }

  frontier_ = f;
  // Follows the frontier alone, so a hold that is still running does not show.
  mode_ = f > cheapest ? CostRouterMode::MixedMode : CostRouterMode::PrimaryOnly;
}

}  // namespace corvane::cost_router
