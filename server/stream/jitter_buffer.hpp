#pragma once
// The per-session jitter buffer of the receive engine: packets of one stream come in from
// every path (and from FEC repair) in any order, and leave in sequence order. A missing
// sequence number is waited for at most one adaptive window; then the gap is given up and
// delivery resumes at the packet behind it. The window adapts between its bounds from how
// long delivered packets had to wait and from packets that arrived after their place was
// given up.
//
// Pure state machine: bytes and time in, packets out. No clock, no I/O; the owner (the
// engine's main loop) drives it:
//   - every Data or Retransmit packet and every packet rebuilt by FEC repair:
//       insert(); on Inserted, note_arrival(payload length, now_us).
//       The data ingest also calls note_late_from(sender_id) on Late.
//   - every periodic pass, per session:
//       if (jb.delivery_due(now_us, session.last_delivery_us)) {
//         jb.deliver(now_us, released, &diag_limit);   // in-order run, gap skips, diagnostics
//                                                       // (bounded over all sessions), adaptation
//         push `released` to the session writer, in order;
//         session.last_delivery_us = now_us;
//         prune the FEC repair state against next_delivery_seq();
//       }
//   - session attach, when a sender joins a session whose buffer has received nothing:
//       set_next_delivery_seq(handshake header seq).
//   - session flush: flush() hands back everything still held, in stream order; push all of
//       it to the writer without evicting.
//
// Sequence numbers are 32-bit and wrap. Every order decision is taken in serial-number order
// relative to the delivery point, so a stream crosses 4294967295 -> 0 without a stall.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/bytes.hpp"
#include "common/log.hpp"
#include "common/sorted_by_number.hpp"

namespace corvane::jitter_buffer {

// True when x comes before y in serial-number order: (y - x) mod 2^32 in 1..=2147483646.
constexpr bool seq_precedes(uint32_t x, uint32_t y) noexcept {
  const uint32_t d = y - x;
  return d >= 1 && d <= 2147483646u;
}

struct BufferedPacket {
  Bytes payload;
  uint64_t arrival_us = 0;  // when the ingest path took the packet in
  uint32_t seq = 0;         // stream sequence number
};

enum class InsertOutcome : uint8_t {
  Inserted = 0,
  Duplicate = 1,  // held already, or a copy of a packet already delivered
  Late = 2,       // its place was given up (skipped or dropped) before it came
};

class JitterBuffer {
 public:
  static constexpr uint64_t kCapacity = 32768;
  // Gaps of more than this many sequence numbers are logged when skipped.
  static constexpr uint32_t kQuietGap = 100;
  static constexpr uint64_t kDiagIntervalUs = 500'000;
  static constexpr uint64_t kDecayIntervalUs = 5'000'000;
  static constexpr uint64_t kRateWindowUs = 500'000;
  static constexpr uint64_t kMinDrainIntervalUs = 100;
  static constexpr uint64_t kMaxDrainIntervalUs = 50'000;
  // Sequence numbers from the delivery point whose held state is mirrored in a bitmap.
  static constexpr uint32_t kHeldBitmapSpan = 8192;

  // The window runs between the two values (either order; milliseconds, saturating when
  // turned into microseconds). It starts at its upper bound.
  JitterBuffer(uint64_t jitter_buffer_ms, uint64_t min_jitter_buffer_ms);

  // Takes the packet or says why not. Never holds more than kCapacity packets: the first one
  // in stream order is dropped to make room (possibly the new one itself, which still
  // reports Inserted).
  InsertOutcome insert(BufferedPacket packet);
  // Arrival statistics for an Inserted packet of `payload_bytes` (feeds the drain interval).
  void note_arrival(uint64_t payload_bytes, uint64_t now_us);
  // A Late outcome of a data packet from this path (FEC rebuilds are not counted here).
  void note_late_from(uint8_t sender_id) noexcept;

  // One average packet time at the faster rate estimate, within [100 us, 50 ms]; 50 ms
  // while nothing is known.
  uint64_t drain_interval_us() const noexcept;
  bool delivery_due(uint64_t now_us, uint64_t last_delivery_us) const noexcept;
  // The delivery step proper: releases the in-order run, skips gaps whose first packet has
  // waited the window, runs the diagnostic tick with the window adaptation. Appends the
  // released packets to `released` in release order and returns how many it appended.
  // `diag_limit`, when given, bounds the diagnostic line together with every other buffer
  // that shares it (its owner's clock is this `now_us`); alone, a buffer writes at most two
  // a second.
  size_t deliver(uint64_t now_us, std::vector<BufferedPacket>& released, log::RateLimit* diag_limit = nullptr);
  // Removes every held packet, in stream order from the delivery point, counting each as
  // delivered; next_delivery_seq() is not changed.
  std::vector<BufferedPacket> flush();

  // Session attach: the stream starts here. Only while nothing has been inserted; returns
  // whether it was applied.
  bool set_next_delivery_seq(uint32_t seq) noexcept;
  // A later handshake of the session renews the bounds (lower <= upper, upper >= 1, as
  // jitter_bounds_us() gives them); the window and the target are clamped into them.
  void set_bounds(uint64_t lower_us, uint64_t upper_us) noexcept;
  // While the session's gaps are repaired by resending, the window's target is at least the
  // time a repair takes (0: no such floor), within the bounds: a window fitted to the paths'
  // reordering alone gives a hole up before its resend can arrive. A window below its floor
  // (a floor that has just come) moves toward it as toward any target, at the next
  // diagnostic ticks; a window that has come up to its floor holds it: a floor that rises
  // lifts it at once, as a resend reckoned on the higher floor may already be on its way.
  void set_repair_floor_us(uint64_t floor_us) noexcept;
  uint64_t repair_floor_us() const noexcept { return repair_floor_us_; }

  bool holds(uint32_t seq) const { return find(seq) != nullptr; }
  // The held packet of this number, or null.
  const BufferedPacket* find(uint32_t seq) const {
    const auto it = lower_bound(seq);
    return it != packets_.end() && it->seq == seq ? &*it : nullptr;
  }
  // Calls fn(seq) for every held sequence number in [from, from + count) (mod 2^32), in
  // serial order from `from`; the cost follows what is held there, not the span.
  template <class Fn>
  void for_each_held_in(uint32_t from, uint32_t count, Fn&& fn) const {
    if (count == 0) return;
    const uint32_t last = from + (count - 1);
    auto it = lower_bound(from);
    if (key(last) < key(from)) {  // across the anchor: the tail of the order, then its head
      for (; it != packets_.end(); ++it) fn(it->seq);
      it = packets_.begin();
    }
    for (; it != packets_.end() && key(it->seq) <= key(last); ++it) fn(it->seq);
  }
  // Calls fn(seq) for every sequence number in [from, from + count) (mod 2^32) that the
  // buffer does not hold, in serial order from `from`. From the delivery point and within
  // kHeldBitmapSpan (the Nack choice and the feedback loss ask exactly that) it reads the
  // held bitmap a word at a time, so the cost follows the holes, not the held packets.
  template <class Fn>
  void for_each_hole_in(uint32_t from, uint32_t count, Fn&& fn) const {
    if (from != held_bits_base_ || count > kHeldBitmapSpan) {
      uint32_t i = 0;
      for_each_held_in(from, count, [&](uint32_t seq) {
        const uint32_t at = seq - from;
        for (; i < at; ++i) fn(from + i);
        i = at + 1;
      });
      for (; i < count; ++i) fn(from + i);
      return;
    }
    for (uint32_t i = 0; i < count;) {
      const uint32_t slot = (from + i) % kHeldBitmapSpan;
      const uint32_t bit = slot % 64;
      const uint32_t take = std::min(64 - bit, count - i);
      uint64_t holes = ~held_bits_[slot / 64] >> bit;
      if (take < 64) holes &= (uint64_t{1} << take) - 1;
      for (; holes != 0; holes &= holes - 1) fn(from + i + uint32_t(std::countr_zero(holes)));
      i += take;
    }
  }
  // How many sequence numbers of [from, from + count) the buffer does not hold.
  uint32_t holes_in(uint32_t from, uint32_t count) const;
  uint64_t held() const noexcept { return packets_.size(); }
  uint64_t capacity() const noexcept { return kCapacity; }

  uint32_t next_delivery_seq() const noexcept { return next_delivery_seq_; }
  uint32_t skip_mark_seq() const noexcept { return skip_mark_seq_; }
  uint64_t window_us() const noexcept { return window_us_; }
  uint64_t min_us() const noexcept { return min_us_; }
  uint64_t max_us() const noexcept { return max_us_; }
  uint64_t target_us() const noexcept { return target_us_; }
  uint64_t max_wait_us() const noexcept { return max_wait_us_; }

  uint64_t total_received() const noexcept { return total_received_; }
  uint64_t total_delivered() const noexcept { return total_delivered_; }
  uint64_t total_duplicates() const noexcept { return total_duplicates_; }
  uint64_t total_late() const noexcept { return total_late_; }
  uint64_t total_overflow_drops() const noexcept { return total_overflow_drops_; }
  uint64_t late_by_sender(uint8_t sender_id) const noexcept { return late_by_sender_[sender_id]; }
  // Forced drains of a buffer above capacity: insert() never lets that happen, so these stay
  // 0; they are reported by the diagnostics line.
  uint64_t safety_drains_total() const noexcept { return safety_drains_total_; }

  uint64_t bytes_received() const noexcept { return bytes_received_; }
  uint64_t packets_counted() const noexcept { return packets_counted_; }
  uint64_t window_rate_bps() const noexcept { return window_rate_bps_; }
  uint64_t smoothed_rate_bps() const noexcept { return smoothed_rate_bps_; }
  uint64_t avg_packet_bytes() const noexcept { return avg_packet_bytes_; }

 private:
  // The held packets sorted by key(seq): the u32 order of the numbers started at an anchor
  // half the number space behind the delivery point, so that the order runs from the
  // delivery point's far side through it and on, and the stream's own u32 wrap never falls
  // inside it. A stream's packets come mostly in order and leave from the front, so a sorted
  // deque takes and releases them at its ends with no tree to rebalance and no allocation
  // per packet; one out of order is inserted near the end it is closest to. Every question
  // the buffer answers in numeric order wraps around, so which anchor the order starts at
  // changes no answer.
  using Packets = std::deque<BufferedPacket>;

  uint32_t key(uint32_t seq) const noexcept { return seq - anchor_; }
  Packets::const_iterator lower_bound(uint32_t seq) const {
    return lower_bound_by_number(packets_, key(seq), [this](const BufferedPacket& p) { return key(p.seq); });
  }
  Packets::iterator lower_bound(uint32_t seq) {
    return lower_bound_by_number(packets_, key(seq), [this](const BufferedPacket& p) { return key(p.seq); });
  }
  // Moves the anchor to half the number space behind the delivery point, moving the packets
  // it passes (numbers about 2^31 from the delivery point, normally none) to the other end.
  void move_anchor() noexcept;
  // The held packet of this number, or end().
  Packets::iterator find_held(uint32_t seq) {
    const auto it = lower_bound(seq);
    return it != packets_.end() && it->seq == seq ? it : packets_.end();
  }

  // A range [start, end) of sequence numbers that delivery jumped over: a copy of one of
  // them that turns up later is Late; a copy of anything else behind the delivery point was
  // delivered and is a Duplicate.
  struct SkippedRange {
    uint32_t start;
    uint32_t end;
  };
  // Late copies come within about one and a half windows; this many recent skips cover far
  // more than that even on a lossy path, and anything older counts as a Duplicate.
  static constexpr size_t kSkippedRangesKept = 1024;

  Packets::iterator first_held();
  bool start_unsettled() const noexcept;
  void jump_to(uint32_t seq);
  void release_in_order(uint64_t now_us, std::vector<BufferedPacket>& released);
  InsertOutcome classify_behind(uint32_t seq) const noexcept;
  void diagnostic_tick(uint64_t now_us, log::RateLimit* diag_limit);
  void adapt_window(uint64_t now_us);
  // The held bitmap: bit (seq % kHeldBitmapSpan) is set exactly when `packets_` holds seq and
  // seq lies in [held_bits_base_, held_bits_base_ + kHeldBitmapSpan). Every public operation
  // leaves held_bits_base_ at next_delivery_seq_.
  void note_held(uint32_t seq) noexcept;
  void note_gone(uint32_t seq) noexcept;
  // Moves the bitmap's base to next_delivery_seq_: forward by less than the span it clears
  // the slots left behind and fills the ones that come into view from `packets_`; any other
  // move rebuilds it from `packets_`.
  void align_held_bits();

  std::array<uint64_t, 256> late_by_sender_{};
  Packets packets_;
  uint64_t window_us_;
  uint64_t min_us_;
  uint64_t max_us_;
  uint64_t target_us_;
  uint64_t max_wait_us_ = 0;
  uint64_t repair_floor_us_ = 0;
  uint64_t last_decay_us_ = 0;
  uint64_t late_since_tick_ = 0;
  // total_delivered_ at the last adaptation: the window shrinks only on the waits of packets
  // delivered since.
  uint64_t delivered_at_last_adapt_ = 0;
  uint64_t last_diag_us_ = 0;  // 0 = no diagnostic tick yet
  uint64_t last_logged_window_us_;

  uint64_t total_received_ = 0;
  uint64_t total_delivered_ = 0;
  uint64_t total_duplicates_ = 0;
  uint64_t total_late_ = 0;
  uint64_t safety_drains_total_ = 0;
  uint64_t safety_drains_since_tick_ = 0;
  uint64_t total_overflow_drops_ = 0;

  uint64_t bytes_received_ = 0;
  uint64_t packets_counted_ = 0;
  uint64_t rate_window_bytes_ = 0;
  uint64_t rate_window_start_us_ = 0;  // 0 = not started
  uint64_t window_rate_bps_ = 0;
  uint64_t smoothed_rate_bps_ = 0;
  uint64_t avg_packet_bytes_ = 0;

  uint32_t next_delivery_seq_ = 0;
  uint32_t skip_mark_seq_ = 0;  // where delivery stood before it last jumped forward
  // Until the first release: the held packet that comes first in serial order. The start
  // point given by attach is only a guess (the client sends 0); a stream that began before
  // it, or far from it across the wrap, starts here instead.
  uint32_t earliest_seq_ = 0;
  std::deque<SkippedRange> skipped_;
  std::array<uint64_t, kHeldBitmapSpan / 64> held_bits_{};
  uint32_t held_bits_base_ = 0;
  uint32_t anchor_ = 0x80000000u;  // next_delivery_seq_ - 2^31 after every public operation
};

}  // namespace corvane::jitter_buffer
