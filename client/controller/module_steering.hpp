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

namespace corvane::controller {

inline constexpr double MODULE_BITRATE_CHANGE_RATIO = 0.25;

// One walk over the path table: the pacing rates of the paths that count, summed; how many
// paths there are; whether every one has its handshake confirmed (true when there are none).
struct PathWalk {
  uint64_t aggregate_bps = 0;
  size_t paths = 0;
  bool all_confirmed = true;
};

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
