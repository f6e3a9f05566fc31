#include "client/path/feedback_rate.hpp"

#include <cmath>
#include <limits>

namespace corvane::sender {

uint32_t FeedbackRateClock::recv_rate_pps(uint32_t received, uint64_t header_ts_us) noexcept {
  const std::optional<uint64_t> prev = prev_ts_us_;
  prev_ts_us_ = header_ts_us;
  if (!prev || header_ts_us <= *prev) return 0;
  const double pps = std::round(double(received) * 1e6 / double(header_ts_us - *prev));
  if (pps >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(pps);
}

}  // namespace corvane::sender
