#include "client/controller/module_steering.hpp"

#include <algorithm>
#include <cmath>

#include "client/controller/summaries.hpp"
#include "common/saturating.hpp"

namespace corvane::controller {

PathWalk walk_paths(std::span<const WalkedPath> paths, const capacity::StreamUnits& units) {
  PathWalk w;
  w.paths = paths.size();
  uint64_t units_bps = 0;
  for (const WalkedPath& p : paths) {
    const bool counts = p.tx_mode == config::TxMode::Full || p.health == dispatch::PathHealthState::Active ||
                        p.health == dispatch::PathHealthState::PotentiallyFailed;
    if (counts) units_bps = sat::add(units_bps, p.pacing_bps);
    w.confirmed += p.confirmed ? 1 : 0;
  }
  w.aggregate_bps = summaries::whole_bps(units.to_stream(double(units_bps)));
  return w;
}

std::optional<ModuleBitrateSteering::Send> ModuleBitrateSteering::step(uint64_t target, const PathWalk& walk) {
  std::optional<Send> out;
  if (!initial_sent_) {
    if (!walk.all_confirmed() || walk.paths == 0) return std::nullopt;
    const uint64_t candidate = std::min(target, walk.aggregate_bps);
    if (candidate == 0) return std::nullopt;
    out = Send{candidate, true, 0};
    last_ = candidate;
  }
  const uint64_t usable = std::min(target, walk.aggregate_bps);
  initial_sent_ = true;
  if (usable != 0 && last_ != 0) {
    const double last = double(last_);
    if (std::fabs(double(usable) - last) / last > MODULE_BITRATE_CHANGE_RATIO) {
      out = Send{usable, false, last_};
      last_ = usable;
    }
  }
  return out;
}

}  // namespace corvane::controller
