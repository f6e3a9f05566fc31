#pragma once
// The highest value seen within a sliding time window, for figures a controller reads on
// every message (the highest rate a path delivered over its last seconds): O(1) amortised
// per sample and bounded memory, whatever the window.
//
// Only samples that may still become the highest are kept: a sample goes as soon as a newer
// one is at least as high (the newer one stays in the window longer), so the kept values
// fall from the oldest to the newest and the oldest one in the window is the highest.
// Values that only ever fall would all be kept, and a window of hours holds millions of
// samples: the window is therefore cut into kSlots slots of time, and a sample that falls in
// the same slot as the newest kept one joins it (the higher value, the later time). So at
// most kSlots + 2 samples are kept, and a value may count up to one slot (1/kSlots of the
// window) longer than its own time, never shorter.
//
// Pure: time is an argument and must not go backwards (an earlier time counts as the latest
// one seen).

#include <cstddef>
#include <cstdint>
#include <deque>

namespace corvane {

class WindowedMax {
 public:
  // 1/64 of the window is the most a value outlives its time: 156 ms of a 10 s window.
  static constexpr uint64_t kSlots = 64;

  // A sample counts while it is at most `window_us` old.
  explicit WindowedMax(uint64_t window_us) noexcept
      : window_us_(window_us), slot_us_(window_us / kSlots + (window_us % kSlots != 0 ? 1 : 0)) {
    if (slot_us_ == 0) slot_us_ = 1;
  }

  void add(uint64_t now_us, uint64_t value) {
    if (!samples_.empty() && now_us < samples_.back().at_us) now_us = samples_.back().at_us;
    forget_before(now_us);
    while (!samples_.empty() && samples_.back().value <= value) samples_.pop_back();
    if (!samples_.empty() && samples_.back().at_us / slot_us_ == now_us / slot_us_) {
      samples_.back().at_us = now_us;  // the kept value is the higher one
      return;
    }
    samples_.push_back({now_us, value});
  }

  // The highest value added at most the window before `now_us`; 0 when there is none.
  uint64_t max(uint64_t now_us) const noexcept {
    for (const Sample& s : samples_)
      if (!expired(s, now_us)) return s.value;  // the first one in the window is the highest
    return 0;
  }

  size_t size() const noexcept { return samples_.size(); }
  uint64_t window_us() const noexcept { return window_us_; }

 private:
  struct Sample {
    uint64_t at_us;
    uint64_t value;
  };
  bool expired(const Sample& s, uint64_t now_us) const noexcept {
    return now_us > s.at_us && now_us - s.at_us > window_us_;
  }
  void forget_before(uint64_t now_us) {
    while (!samples_.empty() && expired(samples_.front(), now_us)) samples_.pop_front();
  }

  std::deque<Sample> samples_;
  uint64_t window_us_;
  uint64_t slot_us_;
};

}  // namespace corvane
