#include "server/stream/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.hpp"

namespace corvane::jitter_buffer {
namespace {

constexpr std::string_view kTarget = "corvane_server::jitter_buffer";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

constexpr uint64_t sat_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }
constexpr uint64_t sat_add(uint64_t a, uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }
constexpr uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kU64Max ? kU64Max : static_cast<uint64_t>(p);
}

// Rounds half away from zero into a u64: negative (and NaN) gives 0, too large the maximum.
uint64_t round_to_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;
  const double r = std::round(v);
  if (r >= 18446744073709551616.0) return kU64Max;
  return static_cast<uint64_t>(r);
}

}  // namespace

JitterBuffer::JitterBuffer(uint64_t jitter_buffer_ms, uint64_t min_jitter_buffer_ms) {
  const uint64_t a = sat_mul(jitter_buffer_ms, 1000);
  const uint64_t b = sat_mul(min_jitter_buffer_ms, 1000);
  // Values given the wrong way round are taken as meant; a zero upper bound would stall the
  // gap test on its first packet, so it is at least 1 us.
  max_us_ = std::max<uint64_t>(std::max(a, b), 1);
  min_us_ = std::min(std::min(a, b), max_us_);
  window_us_ = max_us_;
  target_us_ = max_us_;
  last_logged_window_us_ = max_us_;
}

bool JitterBuffer::set_next_delivery_seq(uint32_t seq) noexcept {
  if (total_received_ != 0) return false;
  next_delivery_seq_ = seq;
  align_held_bits();
  return true;
}

void JitterBuffer::set_bounds(uint64_t lower_us, uint64_t upper_us) noexcept {
  max_us_ = std::max<uint64_t>(upper_us, 1);
  min_us_ = std::min(lower_us, max_us_);
  window_us_ = std::clamp(window_us_, min_us_, max_us_);
  target_us_ = std::clamp(target_us_, min_us_, max_us_);
}

void JitterBuffer::set_repair_floor_us(uint64_t floor_us) noexcept {
  const uint64_t held = std::min(repair_floor_us_, max_us_);
  if (held != 0 && window_us_ >= held) window_us_ = std::clamp(floor_us, window_us_, max_us_);
  repair_floor_us_ = floor_us;
}

// Before the first release the delivery point is unsettled while some held packet does not
// come after it: the stream began before the attach point (or lies across the wrap from it).
bool JitterBuffer::start_unsettled() const noexcept {
  return total_delivered_ == 0 && !packets_.empty() && earliest_seq_ != next_delivery_seq_ &&
         !seq_precedes(next_delivery_seq_, earliest_seq_);
}

// The held packet that comes first in stream order: the smallest distance forward from the
// delivery point, found in the held order by a lower bound that wraps to the start.
JitterBuffer::Packets::iterator JitterBuffer::first_held() {
  if (start_unsettled()) return find_held(earliest_seq_);
  auto it = lower_bound(next_delivery_seq_);
  return it != packets_.end() ? it : packets_.begin();
}

void JitterBuffer::jump_to(uint32_t seq) {
  skipped_.push_back({next_delivery_seq_, seq});
  if (skipped_.size() > kSkippedRangesKept) skipped_.pop_front();
  skip_mark_seq_ = next_delivery_seq_;
  next_delivery_seq_ = seq;
  align_held_bits();
}

void JitterBuffer::note_held(uint32_t seq) noexcept {
  const uint32_t d = seq - held_bits_base_;
  if (d < kHeldBitmapSpan) held_bits_[(seq % kHeldBitmapSpan) / 64] |= uint64_t{1} << (seq % 64);
}

void JitterBuffer::note_gone(uint32_t seq) noexcept {
  const uint32_t d = seq - held_bits_base_;
  if (d < kHeldBitmapSpan) held_bits_[(seq % kHeldBitmapSpan) / 64] &= ~(uint64_t{1} << (seq % 64));
}

void JitterBuffer::move_anchor() noexcept {
  corvane::move_anchor(packets_, anchor_, next_delivery_seq_ - 0x80000000u,
                       [](const BufferedPacket& p) { return p.seq; });
}

void JitterBuffer::align_held_bits() {
  move_anchor();
  const uint32_t step = next_delivery_seq_ - held_bits_base_;
  if (step == 0) return;
  if (step < kHeldBitmapSpan) {
    // The slots of [base, base + step) now stand for [base + span, base + span + step).
    for (uint32_t i = 0; i < step; ++i) note_gone(held_bits_base_ + i);
    const uint32_t entering = held_bits_base_ + kHeldBitmapSpan;
    held_bits_base_ = next_delivery_seq_;
    for_each_held_in(entering, step, [&](uint32_t seq) { note_held(seq); });
    return;
  }
  // A jump of a span or more, or a move back (the start settling before the attach point).
  held_bits_.fill(0);
  held_bits_base_ = next_delivery_seq_;
  for_each_held_in(held_bits_base_, kHeldBitmapSpan, [&](uint32_t seq) { note_held(seq); });
}

uint32_t JitterBuffer::holes_in(uint32_t from, uint32_t count) const {
  if (from != held_bits_base_ || count > kHeldBitmapSpan) {
    uint32_t held = 0;
    for_each_held_in(from, count, [&](uint32_t) { ++held; });
    return count - held;
  }
  uint32_t held = 0;
  for (uint32_t i = 0; i < count;) {
    const uint32_t slot = (from + i) % kHeldBitmapSpan;
    const uint32_t bit = slot % 64;
    const uint32_t take = std::min(64 - bit, count - i);
    uint64_t w = held_bits_[slot / 64] >> bit;
    if (take < 64) w &= (uint64_t{1} << take) - 1;
    held += uint32_t(std::popcount(w));
    i += take;
  }
  return count - held;
}

InsertOutcome JitterBuffer::classify_behind(uint32_t seq) const noexcept {
  // Newest skip first: what lies between a skip's end and the delivery point (or the next
  // newer skip) went out in an in-order run.
  for (auto r = skipped_.rbegin(); r != skipped_.rend(); ++r) {
    if (!seq_precedes(seq, r->end)) return InsertOutcome::Duplicate;
    if (!seq_precedes(seq, r->start)) return InsertOutcome::Late;
  }
  return InsertOutcome::Duplicate;
}

InsertOutcome JitterBuffer::insert(BufferedPacket packet) {
  ++total_received_;
  const uint32_t s = packet.seq;

  if (total_delivered_ != 0 && seq_precedes(s, next_delivery_seq_)) {
    const InsertOutcome outcome = classify_behind(s);
    if (outcome == InsertOutcome::Duplicate) {
      ++total_duplicates_;
    } else {
      ++total_late_;
      late_since_tick_ = sat_add(late_since_tick_, 1);
    }
    return outcome;
  }

  if (packets_.empty() || key(packets_.back().seq) < key(s)) {
    packets_.push_back(std::move(packet));
  } else {
    const auto at = lower_bound(s);
    if (at != packets_.end() && at->seq == s) {
      ++total_duplicates_;
      return InsertOutcome::Duplicate;
    }
    packets_.insert(at, std::move(packet));
  }
  note_held(s);
  if (total_delivered_ == 0 && (packets_.size() == 1 || seq_precedes(s, earliest_seq_))) earliest_seq_ = s;

  while (packets_.size() > kCapacity) {
    const auto first = first_held();
    const uint32_t p = first->seq;
    if (seq_precedes(next_delivery_seq_, p + 1)) jump_to(p + 1);
    ++total_overflow_drops_;
    LOG_DEBUG(kTarget, "jitter buffer overflow — dropped oldest packet",
              {{"dropped_seq", p}, {"total_overflow_drops", total_overflow_drops_}});
    const bool was_earliest = total_delivered_ == 0 && p == earliest_seq_;
    note_gone(p);
    auto after = packets_.erase(first);
    if (was_earliest) {
      // The serial successor of the dropped packet is the new earliest one.
      if (after == packets_.end()) after = packets_.begin();
      earliest_seq_ = after->seq;
    }
  }
  return InsertOutcome::Inserted;
}

void JitterBuffer::note_late_from(uint8_t sender_id) noexcept {
  late_by_sender_[sender_id] = sat_add(late_by_sender_[sender_id], 1);
}

void JitterBuffer::note_arrival(uint64_t payload_bytes, uint64_t now_us) {
  bytes_received_ = sat_add(bytes_received_, payload_bytes);
  rate_window_bytes_ = sat_add(rate_window_bytes_, payload_bytes);
  if (packets_counted_ == 0) {
    avg_packet_bytes_ = payload_bytes;
  } else {
    avg_packet_bytes_ = round_to_u64(0.05 * double(payload_bytes) + 0.95 * double(avg_packet_bytes_));
  }
  packets_counted_ = sat_add(packets_counted_, 1);

  if (rate_window_start_us_ == 0) {
    rate_window_start_us_ = now_us;
    return;
  }
  const uint64_t e = sat_sub(now_us, rate_window_start_us_);
  if (e < kRateWindowUs) return;

  using u128 = unsigned __int128;
  const u128 rate = u128(rate_window_bytes_) * 8'000'000u / e;
  window_rate_bps_ = rate > kU64Max ? kU64Max : uint64_t(rate);
  if (smoothed_rate_bps_ == 0) {
    smoothed_rate_bps_ = window_rate_bps_;
  } else {
    // Blend over about two windows: a short rate window moves the estimate a little, a long
    // one (up to two windows) replaces it.
    uint64_t t = sat_mul(window_us_, 2);
    if (t == 0) t = 1;
    const uint64_t w = std::max(t / 20, std::min(e, t));
    const u128 blended = (u128(window_rate_bps_) * w + u128(t - w) * smoothed_rate_bps_) / t;
    smoothed_rate_bps_ = uint64_t(blended);  // a weighted mean of two u64 values
  }
  rate_window_bytes_ = 0;
  rate_window_start_us_ = now_us;
}

uint64_t JitterBuffer::drain_interval_us() const noexcept {
  const uint64_t r = std::max(window_rate_bps_, smoothed_rate_bps_);
  if (r == 0 || avg_packet_bytes_ == 0) return kMaxDrainIntervalUs;
  // In 64 bits whenever the product fits (any real packet size); 128 only for absurd averages.
  constexpr uint64_t kFits = std::numeric_limits<uint64_t>::max() / 8'000'000u;
  const unsigned __int128 t = avg_packet_bytes_ <= kFits
                                  ? avg_packet_bytes_ * 8'000'000u / r
                                  : static_cast<unsigned __int128>(avg_packet_bytes_) * 8'000'000u / r;
  if (t < kMinDrainIntervalUs) return kMinDrainIntervalUs;
  if (t > kMaxDrainIntervalUs) return kMaxDrainIntervalUs;
  return uint64_t(t);
}

bool JitterBuffer::delivery_due(uint64_t now_us, uint64_t last_delivery_us) const noexcept {
  return sat_sub(now_us, last_delivery_us) >= drain_interval_us();
}

void JitterBuffer::release_in_order(uint64_t now_us, std::vector<BufferedPacket>& released) {
  // The run is moved out, then removed in one erase at the front of the order, so the rest
  // of the deque does not move.
  auto it = find_held(next_delivery_seq_);
  auto run = it;
  while (it != packets_.end() && it->seq == next_delivery_seq_) {
    max_wait_us_ = std::max(max_wait_us_, sat_sub(now_us, it->arrival_us));
    released.push_back(std::move(*it));
    ++it;
    ++next_delivery_seq_;
    ++total_delivered_;
    if (it == packets_.end() && key(next_delivery_seq_) == 0) {  // across the anchor
      packets_.erase(run, it);
      it = run = packets_.begin();
    }
  }
  packets_.erase(run, it);
  align_held_bits();
}

size_t JitterBuffer::deliver(uint64_t now_us, std::vector<BufferedPacket>& released, log::RateLimit* diag_limit) {
  const size_t before = released.size();
  bool may_release = true;
  if (start_unsettled()) {
    // The stream's first packet lies at or before the attach point: wait the window for it
    // like for any gap, then start there. Nothing was passed over, so no skip is recorded.
    const auto first = find_held(earliest_seq_);
    if (sat_sub(now_us, first->arrival_us) >= window_us_) {
      next_delivery_seq_ = earliest_seq_;
      align_held_bits();
    } else {
      may_release = false;
    }
  }

  if (may_release) {
    release_in_order(now_us, released);
    while (!packets_.empty()) {
      const auto first = first_held();
      const uint32_t f = first->seq;
      if (!seq_precedes(next_delivery_seq_, f)) break;
      const uint64_t waited = sat_sub(now_us, first->arrival_us);
      if (waited < window_us_) break;
      const uint32_t gap = f - next_delivery_seq_;
      if (gap > kQuietGap) {
        LOG_DEBUG(kTarget, "Skipping gap after timeout",
                  {{"next_delivery_seq", next_delivery_seq_},
                   {"first_seq", f},
                   {"gap", gap},
                   {"wait_time_ms", waited / 1000}});
      }
      jump_to(f);
      release_in_order(now_us, released);
    }
  }

  diagnostic_tick(now_us, diag_limit);
  return released.size() - before;
}

std::vector<BufferedPacket> JitterBuffer::flush() {
  std::vector<BufferedPacket> out;
  if (packets_.empty()) return out;
  out.reserve(packets_.size());
  const auto start = first_held();
  for (auto it = start; it != packets_.end(); ++it) out.push_back(std::move(*it));
  for (auto it = packets_.begin(); it != start; ++it) out.push_back(std::move(*it));
  total_delivered_ += out.size();
  packets_.clear();
  held_bits_.fill(0);
  return out;
}

void JitterBuffer::diagnostic_tick(uint64_t now_us, log::RateLimit* diag_limit) {
  if (last_diag_us_ == 0) {
    last_diag_us_ = now_us;
    last_decay_us_ = now_us;
    return;
  }
  if (sat_sub(now_us, last_diag_us_) < kDiagIntervalUs) return;
  last_diag_us_ = now_us;
  // Every session ticks twice a second, idle or not: hundreds of sessions would flood the
  // log, so their owner bounds the line over all of them, like the per-datagram ones.
  uint64_t suppressed = 0;
  if (log::enabled(log::Level::Info, "jb_diag") && (diag_limit == nullptr || diag_limit->admit(now_us / 1000, suppressed)))
    log::detail::write_limited(
        log::Level::Info, "jb_diag", "JB-diag", suppressed,
        {{"window_ms", window_us_ / 1000},
         {"target_ms", target_us_ / 1000},
         {"repair_floor_ms", repair_floor_us_ / 1000},
         {"min_ms", min_us_ / 1000},
         {"max_ms", max_us_ / 1000},
         {"buffer_len", uint64_t(packets_.size())},
         {"total_received", total_received_},
         {"total_delivered", total_delivered_},
         {"total_late", total_late_},
         {"total_duplicates", total_duplicates_},
         {"late_since_tick", late_since_tick_},
         {"safety_drains_since_tick", safety_drains_since_tick_},
         {"safety_drains_total", safety_drains_total_},
         {"max_wait_ms", max_wait_us_ / 1000},
         {"next_seq", next_delivery_seq_},
         {"late_sid0", late_by_sender_[0]},
         {"late_sid1", late_by_sender_[1]},
         {"late_sid2", late_by_sender_[2]},
         {"late_sid3", late_by_sender_[3]}});
  adapt_window(now_us);
}

void JitterBuffer::adapt_window(uint64_t now_us) {
  // The longest recent wait fades (halved every 5 s) so one old spike does not hold the
  // window open for the rest of the session.
  if (sat_sub(now_us, last_decay_us_) >= kDecayIntervalUs) {
    max_wait_us_ /= 2;
    last_decay_us_ = now_us;
  }
  target_us_ = std::clamp(std::max(sat_mul(max_wait_us_, 3) / 2, repair_floor_us_), min_us_, max_us_);

  // The waits of delivered packets are the only evidence the window is too wide: with none
  // delivered since the last tick (before the stream flows, or while it pauses) it holds, so
  // a session's first holes find it where it started.
  const bool delivered = total_delivered_ != delivered_at_last_adapt_;
  delivered_at_last_adapt_ = total_delivered_;
  uint64_t c;
  if (late_since_tick_ != 0) {
    // A packet came after its place was given up: open fully at once, close slowly.
    c = max_us_;
    last_decay_us_ = now_us;
  } else {
    const uint64_t w = window_us_;
    if (w > target_us_) c = delivered ? std::max(w - w / 20, target_us_) : w;
    else if (w < target_us_) c = std::min(sat_add(w, w / 10), target_us_);
    else c = w;
  }
  window_us_ = std::clamp(c, min_us_, max_us_);
  late_since_tick_ = 0;
  safety_drains_since_tick_ = 0;

  const uint64_t last = last_logged_window_us_ == 0 ? 1 : last_logged_window_us_;
  const uint64_t diff = window_us_ > last ? window_us_ - last : last - window_us_;
  if (static_cast<unsigned __int128>(diff) * 100 / last >= 10) {
    LOG_INFO(kTarget, "Adaptive JB window updated",
             {{"window_ms", window_us_ / 1000},
              {"target_ms", target_us_ / 1000},
              {"min_ms", min_us_ / 1000},
              {"max_ms", max_us_ / 1000},
              {"max_wait_ms", max_wait_us_ / 1000}});
    last_logged_window_us_ = window_us_;
  }
}

}  // namespace corvane::jitter_buffer
