#include "client/path/rate_window.hpp"
#include "common/saturating.hpp"

#include <algorithm>

namespace corvane::sender {

void RateWindow::advance(uint64_t now_us) {
  if (!started_) {
    started_ = true;
    slot_start_us_ = now_us;
    return;
  }
  if (now_us < slot_start_us_ + kSlotUs) return;
  const uint64_t k = (now_us - slot_start_us_) / kSlotUs;
  for (uint64_t i = 1; i <= std::min<uint64_t>(k, kSlots); ++i) slots_[(index_ + i) % kSlots] = 0;
  index_ = size_t((index_ + k) % kSlots);
  slot_start_us_ += k * kSlotUs;
}

void RateWindow::add(uint64_t bytes, uint64_t now_us) {
  advance(now_us);
  slots_[index_] = sat::add(slots_[index_], bytes);
}

uint64_t RateWindow::rate_bps(uint64_t now_us) {
  advance(now_us);
  uint64_t sum = 0;
  for (uint64_t s : slots_) sum = sat::add(sum, s);
  return sat::mul(sum, 8);
}

std::optional<uint64_t> RateWindow::next_change_us() const noexcept {
  for (uint64_t s : slots_)
    if (s != 0) return sat::add(slot_start_us_, kSlotUs);
  return std::nullopt;
}

}  // namespace corvane::sender
