#pragma once
// Adaptive FEC redundancy of one path: follows the loss the server reports over the last
// 5 s, within the path's cap and its wire-rate budget for FEC. Evaluated every 5 slots of
// 100 ms that feedback moves through; the first two evaluations only warm the window up.
//
// Pure: the transmit loop hands in each feedback message with the time; the result says what
// changed, and the loop logs it and applies it to its encoder.

#include <array>
#include <cstdint>
#include <optional>

namespace corvane::sender {

// What adaptation reads of one feedback message.
struct FecFeedback {
  uint32_t lost = 0;
  uint32_t recovered = 0;
  bool congestion_marked = false;
};

// The wire-rate budget cut the percentage this evaluation.
struct BudgetCut {
  uint64_t wire_fec_bps = 0;
  uint64_t path_max_fec_bps = 0;
  uint8_t old_pct = 0;
  uint8_t new_pct = 0;
};

struct RedundancyChange {
  uint8_t old_pct = 0;
  uint8_t new_pct = 0;
};

struct FecEvaluation {
  std::optional<BudgetCut> budget_cut;
  std::optional<RedundancyChange> change;
};

class AdaptiveFec {
 public:
  static constexpr size_t kSlots = 50;                  // 5 s of history
  static constexpr uint64_t kSlotUs = 100'000;
  static constexpr uint32_t kSlotsPerEvaluation = 5;    // an evaluation every 500 ms of feedback
  static constexpr uint32_t kWarmupEvaluations = 2;
  static constexpr uint64_t kDecreaseHoldUs = 2'000'000;  // lower by 1 at most this often
  static constexpr uint64_t kFloorPerLossPct = 400;       // see loss_pct()
  static constexpr uint64_t kWantedPerLossPct = 150;      // losses left unrepaired ask for 1.5 x

  // Starts at min(initial_pct, cap_pct).
  AdaptiveFec(uint8_t initial_pct, uint8_t cap_pct);

  // One feedback message. packets_sent is the path's running count of Data packets sent;
  // suppressed is the session's redistribution flag (its loss is not the path's fault);
  // budget_bps is the path's FEC budget (0 = none) and fec_wire_bps what its FEC repairs
  // took on the wire over the last second.
  FecEvaluation on_feedback(const FecFeedback& fb, uint64_t packets_sent, bool suppressed, uint64_t budget_bps,
                            uint64_t fec_wire_bps, uint64_t now_us);

  uint8_t current_pct() const noexcept { return current_pct_; }
  // The redundancy a path keeps when FEC is its only repair: four times the window's loss, as
  // a percentage rounded up, within the cap, as of the latest evaluation, warm-up ones
  // included; 0 before the first. Random loss comes in clusters a sliding window's repairs
  // cannot all cover: in the lab's low-latency squeeze (links losing 1 and 2 %) the stream
  // lost 0.55-0.60 % at twice the loss, 0.33-0.35 % at three times and 0.22-0.29 % at four
  // times, most of that in its first seconds, for 1 % more on the uplink.
  uint8_t loss_pct() const noexcept { return loss_pct_; }
  uint8_t cap_pct() const noexcept { return cap_pct_; }
  uint32_t evaluations() const noexcept { return evaluations_; }

 private:
  struct Slot {
    uint32_t sent_ok = 0;
    uint32_t lost = 0;
    uint32_t recovered = 0;
  };
  // The slots' counts summed (50 slots of 32-bit counts cannot overflow them).
  struct WindowCounts {
    uint64_t sent_ok = 0;
    uint64_t lost = 0;
    uint64_t recovered = 0;
  };
  void advance(uint64_t now_us);
  FecEvaluation evaluate(const WindowCounts& window, uint64_t budget_bps, uint64_t fec_wire_bps, uint64_t now_us);

  std::array<Slot, kSlots> slots_{};
  size_t index_ = 0;
  std::optional<uint64_t> slot_start_us_;
  uint32_t slots_advanced_ = 0;
  uint32_t evaluations_ = 0;
  bool pending_ = false;  // a congestion mark asks for a cut at the next evaluation
  std::optional<uint64_t> last_change_us_;
  uint64_t packets_sent_seen_ = 0;
  uint8_t current_pct_;
  uint8_t cap_pct_;
  uint8_t loss_pct_ = 0;
};

}  // namespace corvane::sender
