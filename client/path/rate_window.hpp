#pragma once
// Bytes sent over the last second, in ten 100 ms slots: the wire rate of one kind of
// traffic (FEC repairs, retransmissions) as the transmit loop measures it. Pure: time in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::sender {

class RateWindow {
 public:
  static constexpr size_t kSlots = 10;
  static constexpr uint64_t kSlotUs = 100'000;

  void add(uint64_t bytes, uint64_t now_us);
  // Bytes of the last kSlots slots times 8, saturating; slots that time has passed count 0.
  uint64_t rate_bps(uint64_t now_us);
  // The next slot boundary while the window holds bytes (the rate can drop there); none
  // while it is empty.
  std::optional<uint64_t> next_change_us() const noexcept;

 private:
  void advance(uint64_t now_us);

  std::array<uint64_t, kSlots> slots_{};
  size_t index_ = 0;
  uint64_t slot_start_us_ = 0;
  bool started_ = false;
};

}  // namespace corvane::sender
