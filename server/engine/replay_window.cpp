#include "server/engine/replay_window.hpp"

#include <cstddef>

namespace corvane::receiver {

ReplayWindow::Verdict ReplayWindow::check(uint64_t counter) const noexcept {
  if (counter < base_) return Verdict::Old;
  const uint64_t k = counter - base_;
  if (k < kBits && bit(k)) return Verdict::Replayed;
  return Verdict::Fresh;
}

void ReplayWindow::shift_down(uint64_t s) noexcept {
  if (s >= kBits) {
    words_.fill(0);
    return;
  }
  const std::size_t word_shift = size_t(s / 64);
  const unsigned bit_shift = unsigned(s % 64);
  constexpr std::size_t n = kBits / 64;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = j + word_shift;
    const uint64_t a = lo < n ? words_[lo] : 0;
    const uint64_t b = lo + 1 < n ? words_[lo + 1] : 0;
    words_[j] = bit_shift == 0 ? a : (a >> bit_shift) | (b << (64 - bit_shift));
  }
}

void ReplayWindow::mark(uint64_t counter) noexcept {
  if (counter < base_) return;
  if (counter - base_ >= kBits) {
    // Slide so that the counter lands on the top bit.
    const uint64_t s = counter - base_ - (kBits - 1);
    shift_down(s);
    base_ += s;
  }
  const uint64_t k = counter - base_;
  words_[k / 64] |= uint64_t{1} << (k % 64);
}

}  // namespace corvane::receiver
