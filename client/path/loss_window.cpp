#include "client/path/loss_window.hpp"

namespace corvane::sender {
namespace {

uint64_t age(uint64_t now_us, uint64_t at_us) noexcept { return now_us > at_us ? now_us - at_us : 0; }

}  // namespace

void LossWindow::add(uint64_t now_us, uint32_t received, uint32_t lost) {
  if (received == 0 && lost == 0) return;
  if (!feedbacks_.empty()) counted_after_front_ += uint64_t(received) + lost;
  feedbacks_.push_back({now_us, received, lost});
  // Only what the figure can still reach is kept: the newest Feedbacks that make up enough
  // counted packets, within the age bound.
  while (feedbacks_.size() > 1 &&
         (feedbacks_.size() > kMaxFeedbacks || counted_after_front_ >= kEnoughCounted ||
          age(now_us, feedbacks_.front().at_us) > kMaxAgeUs)) {
    feedbacks_.pop_front();
    counted_after_front_ -= uint64_t(feedbacks_.front().received) + feedbacks_.front().lost;
  }
}

LossWindow::Figure LossWindow::figure(uint64_t now_us) const noexcept {
  uint64_t lost = 0, counted = 0;
  for (auto it = feedbacks_.rbegin(); it != feedbacks_.rend() && counted < kEnoughCounted; ++it) {
    if (age(now_us, it->at_us) > kMaxAgeUs) break;
    lost += it->lost;
    counted += uint64_t(it->received) + it->lost;
  }
  return {.counted = counted, .lost = lost};
}

}  // namespace corvane::sender
