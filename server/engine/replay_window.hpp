#pragma once
// Anti-replay window of one sender's AEAD counters: the 4096 most recent counter values up
// to the highest one accepted. A counter is tested before the packet is opened and marked
// only after the open succeeded, so a forged packet can neither use up a counter nor move
// the window.

#include <array>
#include <cstdint>

namespace corvane::receiver {

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 4096;

  enum class Verdict : uint8_t {
    Fresh,     // never accepted, inside the window or above it
    Old,       // below the window: too far behind the highest accepted counter
    Replayed,  // inside the window and already accepted
  };

  Verdict check(uint64_t counter) const noexcept;
  // Records an accepted counter, first sliding the window up when the counter lies above it.
  void mark(uint64_t counter) noexcept;

  uint64_t base() const noexcept { return base_; }

 private:
  bool bit(uint64_t k) const noexcept { return ((words_[k / 64] >> (k % 64)) & 1u) != 0; }
  void shift_down(uint64_t s) noexcept;

  std::array<uint64_t, kBits / 64> words_{};
  uint64_t base_ = 0;  // counter of bit 0
};

}  // namespace corvane::receiver
