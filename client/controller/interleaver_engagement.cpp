#include "client/controller/interleaver_engagement.hpp"

#include "common/saturating.hpp"

namespace corvane::interleaver_engagement {

std::optional<uint64_t> SoleSendableDwell::due_us() const noexcept {
  if (!running_since_ || fired_) return std::nullopt;
  return sat::add(*running_since_, dwell_us_);
}

bool SoleSendableDwell::update(uint64_t now_us, size_t count) {
  multipath_seen_ = multipath_seen_ || count >= 2;
  if (count == 0 || multipath_seen_) {
    running_since_.reset();
    fired_ = false;
    return false;
  }
  if (fired_) return true;
  if (!running_since_) {
    running_since_ = now_us;
    return false;
  }
  const uint64_t elapsed = now_us > *running_since_ ? now_us - *running_since_ : 0;
  if (elapsed >= dwell_us_) {
    fired_ = true;
    running_since_.reset();
  }
  return fired_;
}

}  // namespace corvane::interleaver_engagement
