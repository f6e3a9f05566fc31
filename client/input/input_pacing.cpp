#include "client/input/input_pacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.hpp"

namespace corvane::input_handler {
namespace {
constexpr std::string_view kLogTarget = "corvane_client::input_handler";
}

std::chrono::nanoseconds source_sleep(std::chrono::nanoseconds wait, std::chrono::nanoseconds interval) noexcept {
  const std::chrono::nanoseconds step =
      interval >= std::chrono::nanoseconds(SOURCE_SLEEP_STEP) / SOURCE_SLEEP_CHUNKS ? std::chrono::nanoseconds(SOURCE_SLEEP_STEP)
                                                                                 : interval * SOURCE_SLEEP_CHUNKS;
  return std::max(wait, step);
}

std::chrono::microseconds compute_pacing_interval(size_t chunk_bytes, uint64_t rate_bps) {
  constexpr std::chrono::microseconds kMax(MAX_PACING_PAUSE_US);
  if (rate_bps == 0) {
    LOG_WARN(kLogTarget, "compute_pacing_interval called with target_bitrate_bps=0 \u2014 using MAX_PACING_PAUSE_US");
    return kMax;
  }
  const double x = (double(chunk_bytes) * 8.0 / double(rate_bps)) * 1000000.0;
  if (!std::isfinite(x)) {
    LOG_WARN(kLogTarget, "non-finite pacing interval \u2014 capping",
             {{"mtu", chunk_bytes}, {"target_bitrate_bps", rate_bps}, {"interval_us", x}});
    return kMax;
  }
  // Truncation toward zero, saturating at both ends of the unsigned range.
  uint64_t k = 0;
  if (x >= 18446744073709551616.0) k = std::numeric_limits<uint64_t>::max();
  else if (x > 0.0) k = uint64_t(x);
  if (k > MAX_PACING_PAUSE_US) {
    LOG_WARN(kLogTarget, "Pacing pause exceeded MAX_PACING_PAUSE_US \u2014 capping",
             {{"mtu", chunk_bytes}, {"target_bitrate_bps", rate_bps}, {"computed_pause_us", k}});
    return kMax;
  }
  return std::chrono::microseconds(int64_t(k));
}

FileRate next_file_rate(uint64_t target_bps, uint64_t aggregate_bps, uint64_t last_applied_bps) noexcept {
  FileRate r;
  r.rate_bps = aggregate_bps != 0 ? std::min(target_bps, aggregate_bps) : target_bps;
  r.changed = r.rate_bps != last_applied_bps;
  r.capped_to_target = r.changed && aggregate_bps > target_bps;
  return r;
}

}  // namespace corvane::input_handler
