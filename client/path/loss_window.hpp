#pragma once
// A path's loss over its latest Feedbacks: lost over counted, taken back until they counted
// kEnoughCounted packets, none older than kMaxAgeUs. What the path's health degrades it on
// besides each Feedback's own loss, and what a degraded path must show clean before it is
// trusted again: a Feedback of a path that carries a few dozen packets a second counts one or
// two of them, so on a link that loses a fifth its own ratio still reads 0 more often than
// not, and one of a path that carries fillers only counts nothing at all.
// Pure: time in.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace corvane::sender {

class LossWindow {
 public:
  static constexpr uint32_t kEnoughCounted = 20;
  static constexpr uint64_t kMaxAgeUs = 2'000'000;
  static constexpr size_t kMaxFeedbacks = 64;

  // Counts, not a ratio: the health needs how many were lost as well as the share, and
  // two counts cannot disagree with each other the way a ratio, a flag and a count could.
  struct Figure {
    uint64_t counted = 0;  // the packets the figure stands on
    uint64_t lost = 0;     // of those, the lost ones
    double ratio() const noexcept { return counted == 0 ? 0.0 : double(lost) / double(counted); }
    bool measured() const noexcept { return counted >= kEnoughCounted; }
  };

  // One Feedback's counts of the path's data and resends; one that counted nothing (a path
  // that carried fillers only) adds nothing.
  void add(uint64_t now_us, uint32_t received, uint32_t lost);
  // The path set changed: what was lost since is not the path's fault, nor what came before.
  void clear() noexcept {
    feedbacks_.clear();
    counted_after_front_ = 0;
  }
  Figure figure(uint64_t now_us) const noexcept;

 private:
  struct Counts {
    uint64_t at_us;
    uint32_t received;
    uint32_t lost;
  };
  std::deque<Counts> feedbacks_;  // oldest first
  uint64_t counted_after_front_ = 0;  // counted by every kept Feedback but the oldest
};

}  // namespace corvane::sender
