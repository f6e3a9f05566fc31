#pragma once
// Steering the input module's bitrate from the paths' usable capacity. Pure: the dispatch
// loop gives it the pass's view of the paths and sends what it decides.
//
// The first set_bitrate goes out once every path is confirmed: the smaller of the target
// bitrate and the sum of the counted paths' pacing rates. After that a new value goes out
// only when that usable rate moves more than 25 % away from the value last sent, so the
// encoder is not reconfigured (and its GOP perhaps reset) on every wobble of the estimate.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/controller/capacity.hpp"
#include "client/controller/dispatch.hpp"
#include "common/config/types.hpp"

namespace corvane::controller {

inline constexpr double MODULE_BITRATE_CHANGE_RATIO = 0.25;

// One walk over the path table, which the file reader's gate and the module's steering
// share: what the paths that carry a share of the stream are paced at, summed, in the
// stream's bits; how many paths there are and how many have their handshake confirmed.
struct PathWalk {
  uint64_t aggregate_bps = 0;
  size_t paths = 0;
  size_t confirmed = 0;
  // Every path confirmed (true when there are none).
  bool all_confirmed() const noexcept { return confirmed == paths; }
};

// One path of the table, as the walk reads it.
struct WalkedPath {
  config::TxMode tx_mode = config::TxMode::Adaptive;
  dispatch::PathHealthState health = dispatch::PathHealthState::Active;
  uint64_t pacing_bps = 0;  // the rate its transmit loop last published, in pacing units
  bool confirmed = false;
};

// An adaptive path that is probing or demoted carries no share of the stream and counts for
// nothing; a full one counts whatever its health. The rates count packets; the file reader
// and the module count the stream's bits (a path paced at 6.8 Mbit/s of units carries
// 5.8 Mbit/s of 940-byte datagrams), so the sum is turned into those with `units`.
PathWalk walk_paths(std::span<const WalkedPath> paths, const capacity::StreamUnits& units);

class ModuleBitrateSteering {
 public:
  struct Send {
    uint64_t bitrate_bps = 0;
    bool initial = false;
    uint64_t from_bps = 0;  // the value sent before (updates only)
  };

  // The set_bitrate to send in this pass, if any. The value counts as sent whether or not
  // the send then succeeds: a failed value is not tried again until the rate moves on.
  std::optional<Send> step(uint64_t target_bitrate_bps, const PathWalk& walk);

  uint64_t last_bitrate_bps() const noexcept { return last_; }
  bool initial_sent() const noexcept { return initial_sent_; }

 private:
  uint64_t last_ = 0;
  bool initial_sent_ = false;
};

}  // namespace corvane::controller
