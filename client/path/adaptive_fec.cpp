#include "client/path/adaptive_fec.hpp"

#include <algorithm>

namespace corvane::sender {
namespace {

uint32_t sat_add(uint32_t a, uint64_t b) { return uint32_t(std::min<uint64_t>(uint64_t(a) + b, UINT32_MAX)); }

// The redundancy, in whole percent rounded up and at most 100, for per_loss_pct percent of
// lost / total. Exact integer arithmetic: 2 % of loss must ask for ceil(2 x 1.5) = 3 %, which
// 0.02 * 1.5 * 100 = 3.0000000000000004 in binary floating point would round up to 4.
uint64_t pct_of_loss(uint64_t lost, uint64_t total, uint64_t per_loss_pct) {
  return std::min<uint64_t>((lost * per_loss_pct + total - 1) / total, 100);
}

}  // namespace

AdaptiveFec::AdaptiveFec(uint8_t initial_pct, uint8_t cap_pct)
    : current_pct_(std::min(initial_pct, cap_pct)), cap_pct_(cap_pct) {}

void AdaptiveFec::advance(uint64_t now_us) {
  if (!slot_start_us_) {
    slot_start_us_ = now_us;
    return;
  }
  if (now_us < *slot_start_us_ + kSlotUs) return;
  const uint64_t k = (now_us - *slot_start_us_) / kSlotUs;
  for (uint64_t i = 1; i <= std::min<uint64_t>(k, kSlots); ++i) slots_[(index_ + i) % kSlots] = Slot{};
  index_ = size_t((index_ + k) % kSlots);
  *slot_start_us_ += k * kSlotUs;
  slots_advanced_ = sat_add(slots_advanced_, k);
}

FecEvaluation AdaptiveFec::on_feedback(const FecFeedback& fb, uint64_t packets_sent, bool suppressed,
                                       uint64_t budget_bps, uint64_t fec_wire_bps, uint64_t now_us) {
  advance(now_us);
  if (fb.congestion_marked) pending_ = true;

  const uint64_t sent = packets_sent >= packets_sent_seen_ ? packets_sent - packets_sent_seen_ : 0;
  packets_sent_seen_ = packets_sent;
  Slot& s = slots_[index_];
  s.sent_ok = sat_add(s.sent_ok, sent > fb.lost ? sent - fb.lost : 0);
  s.lost = sat_add(s.lost, suppressed ? 0 : fb.lost);
  s.recovered = sat_add(s.recovered, fb.recovered);

  if (slots_advanced_ < kSlotsPerEvaluation) return {};
  slots_advanced_ = 0;
  if (evaluations_ < UINT32_MAX) ++evaluations_;
  WindowCounts window;
  for (const Slot& sl : slots_) {
    window.sent_ok += sl.sent_ok;
    window.lost += sl.lost;
    window.recovered += sl.recovered;
  }
  if (const uint64_t total = window.sent_ok + window.lost; total != 0)
    loss_pct_ = uint8_t(std::min<uint64_t>(pct_of_loss(window.lost, total, kFloorPerLossPct), cap_pct_));
  if (evaluations_ <= kWarmupEvaluations) return {};
  return evaluate(window, budget_bps, fec_wire_bps, now_us);
}

FecEvaluation AdaptiveFec::evaluate(const WindowCounts& window, uint64_t budget_bps, uint64_t fec_wire_bps,
                                    uint64_t now_us) {
  const uint64_t lost = window.lost, recovered = window.recovered;
  const uint64_t total = window.sent_ok + lost;
  if (total == 0) return {};

  const uint8_t before = current_pct_;
  int next = before;
  if (pending_) {
    next = std::max(0, int(before) - 2);
  } else {
    const uint64_t unrecovered = lost > recovered ? lost - recovered : 0;
    if (unrecovered * 1000 > total) {  // more than 0.1 % of the packets stayed lost
      // Enough redundancy for 1.5 times the loss seen, never lowering what we have.
      const uint64_t wanted = pct_of_loss(lost, total, kWantedPerLossPct);
      next = std::max(int(before), int(wanted));
    } else if (lost * 100 < total &&  // below 1 % loss, next to none of it left unrepaired
               (!last_change_us_ || (now_us >= *last_change_us_ && now_us - *last_change_us_ >= kDecreaseHoldUs))) {
      next = std::max(0, int(before) - 1);
    }
  }
  pending_ = false;
  next = std::min(next, int(cap_pct_));

  FecEvaluation ev;
  if (budget_bps > 0 && next > 0 && fec_wire_bps > budget_bps) {
    const int cut = std::max(0, next - 2);
    ev.budget_cut = BudgetCut{fec_wire_bps, budget_bps, uint8_t(next), uint8_t(cut)};
    next = cut;
  }
  current_pct_ = uint8_t(next);
  if (current_pct_ != before) {
    last_change_us_ = now_us;
    ev.change = RedundancyChange{before, current_pct_};
  }
  return ev;
}

}  // namespace corvane::sender
