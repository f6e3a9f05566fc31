#include "server/stream/loss_tracker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace corvane::receiver {
namespace {

using jitter_buffer::seq_precedes;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t sat_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }
constexpr uint64_t sat_add(uint64_t a, uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }

// Truncates into a u64: negative and NaN give 0, beyond the range the maximum.
uint64_t to_u64_saturating(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return kU64Max;
  return static_cast<uint64_t>(v);
}

}  // namespace

std::vector<std::span<const NackRange>> split_nack_ranges(std::span<const NackRange> ranges) {
  std::vector<std::span<const NackRange>> parts;
  for (size_t i = 0; i < ranges.size(); i += kMaxNackRangesPerPacket)
    parts.push_back(ranges.subspan(i, std::min(kMaxNackRangesPerPacket, ranges.size() - i)));
  return parts;
}

std::unordered_map<uint64_t, uint64_t> session_spread(std::span<const RttSample> samples) {
  struct Reach {
    double early, late;  // the delay's usual least and most
  };
  struct Paths {
    std::vector<Reach> timed;
    uint32_t untimed = 0;  // senders that carry data without an estimate
  };
  std::unordered_map<uint64_t, Paths> by_session;
  for (const RttSample& s : samples) {
    if (s.session_id == 0) continue;
    if (!(s.rtt_estimate_us > 0.0)) {
      if (s.carries_data) ++by_session[s.session_id].untimed;
      continue;
    }
    // The estimate is twice the one-way delay.
    const double owd = s.rtt_estimate_us * 0.5, reach = 2.0 * std::max(s.owd_deviation_us, 0.0);
    by_session[s.session_id].timed.push_back({owd - reach, owd + reach});
  }
  std::unordered_map<uint64_t, uint64_t> spread;
  for (const auto& [session_id, p] : by_session) {
    const size_t n = p.timed.size();
    if (p.untimed != 0 && n + p.untimed >= 2) {
      spread[session_id] = kSpreadUnknown;
    } else if (n >= 2) {
      // A path's own packets keep their order: only another path's early ones open a hole.
      double most = 0.0;
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          if (i != j) most = std::max(most, p.timed[i].late - p.timed[j].early);
      spread[session_id] = to_u64_saturating(most * 1.25);
    }
  }
  return spread;
}

uint64_t first_request_wait_us(std::optional<uint64_t> spread_us, uint64_t window_us, uint64_t seen_late_us) noexcept {
  if (!spread_us) return 0;
  if (*spread_us != kSpreadUnknown) return *spread_us;
  const uint64_t seen = std::min(sat_add(seen_late_us, seen_late_us / 4), window_us / 2);
  return std::max(window_us / 4, seen);
}

uint64_t resend_return_us(uint64_t request_rtt_us, uint64_t resend_rtt_us) noexcept {
  return std::max(request_rtt_us, sat_add(request_rtt_us, resend_rtt_us) / 2);
}

void HoleLateness::on_filled(uint32_t seq) noexcept {
  filled_[seq % kFilledSlots] = seq;
  filled_set_.set(seq % kFilledSlots);
}

bool HoleLateness::take_filled(uint32_t seq) noexcept {
  const size_t slot = seq % kFilledSlots;
  if (!filled_set_.test(slot) || filled_[slot] != seq) return false;
  filled_set_.reset(slot);
  return true;
}

void HoleLateness::on_original(uint32_t seq, uint64_t now_us, bool copy) {
  if (copy && !take_filled(seq)) return;
  if (size_ == 0 || jitter_buffer::seq_precedes(advance(size_ - 1).seq, seq)) {
    if (size_ == kAdvances) {
      head_ = (head_ + 1) % kAdvances;
      --size_;
    }
    ring_[(head_ + size_) % kAdvances] = {seq, now_us};
    ++size_;
    return;
  }
  // The first kept advance past `seq`: when its hole opened (the kept numbers rise).
  size_t lo = 0, hi = size_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (jitter_buffer::seq_precedes(seq, advance(mid).seq)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == size_) return;  // the newest number again
  late_.add(now_us, now_us - std::min(now_us, advance(lo).at_us));
}

// ---- ingest --------------------------------------------------------------------------------

void LossTracker::record_data(const DataArrival& a) {
  ++received_;
  last_data_us_ = a.arrival_us;
  if (packets_total_ == 0 || seq_precedes(highest_seq_, a.seq)) highest_seq_ = a.seq;
  ++packets_total_;

  if (a.path_seq) {
    const uint16_t p = *a.path_seq;
    if (!path_seq_seen_) {
      path_seq_seen_ = true;
      path_seq_highest_ = p;
      path_seq_base_ = uint16_t(p - 1);
    } else if (int16_t(uint16_t(p - path_seq_highest_)) > 0) {
      path_seq_highest_ = p;
    }
  }

  // A zero timestamp means the client has no clock offset yet: no delay sample.
  if (a.timestamp_us != 0) {
    // The client's clock may run ahead of ours: transit is signed.
    const auto transit = static_cast<int64_t>(a.arrival_us - a.timestamp_us);
    if (prev_transit_us_) {
      const double d = std::fabs(double(transit) - double(*prev_transit_us_));
      jitter_us_ += (d - jitter_us_) / 16.0;  // RFC 3550 interarrival jitter
    }
    prev_transit_us_ = transit;
    if (a.arrival_us > a.timestamp_us) {
      const uint64_t owd = a.arrival_us - a.timestamp_us;
      owd_min_us_ = owd_count_ == 0 ? owd : std::min(owd_min_us_, owd);
      owd_max_us_ = owd_count_ == 0 ? owd : std::max(owd_max_us_, owd);
      owd_sum_us_ += owd;
      ++owd_count_;
      const double rtt = 2.0 * double(owd);
      // The deviation against the smoothed delay before this sample, as a round-trip
      // variation is taken.
      if (rtt_estimate_us_ != 0.0)
        owd_deviation_us_ = 0.75 * owd_deviation_us_ + 0.25 * std::fabs(double(owd) - rtt_estimate_us_ * 0.5);
      rtt_estimate_us_ = rtt_estimate_us_ == 0.0 ? rtt : 0.875 * rtt_estimate_us_ + 0.125 * rtt;
    }
  }

  if ((a.flags & transport::FLAG_MARKED) != 0) ++marked_packets_;
  mark(a.seq);
}

void LossTracker::mark_received(uint32_t seq) {
  ++recovered_;
  ++recovered_total_;
  mark(seq);
}

void LossTracker::mark(uint32_t seq) {
  missing_.erase(seq);
  if (!window_started_) {
    // The window starts at the first sequence number it sees. A tracker is reset at every
    // attach, usually in the middle of a stream (or near the wrap); starting from 0 instead
    // would take the window ages to crawl up to the stream.
    window_started_ = true;
    window_base_ = seq;
  }
  uint32_t d = seq - window_base_;
  if (d >= kWindowBits) {
    // A copy of something older than the window tells nothing new; letting it clear the
    // window would wipe what the window knows of the packets that matter now.
    if (seq_precedes(seq, window_base_)) return;
    // Ahead: slide so it lands on the top bit, but never by more than one window per packet,
    // so a lone far-off sequence number does not drag the window away.
    const uint32_t shift = std::min<uint32_t>(d - (kWindowBits - 1), kWindowBits);
    shift_window_down(shift);
    window_base_ += shift;
    d = seq - window_base_;
    if (d >= kWindowBits) return;
  }
  window_[d / 64] |= uint64_t{1} << (d % 64);
}

void LossTracker::shift_window_down(uint32_t bits) noexcept {
  if (bits >= kWindowBits) {
    window_.fill(0);
    return;
  }
  const uint32_t words = bits / 64;
  const uint32_t rest = bits % 64;
  constexpr uint32_t n = kWindowBits / 64;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t src = i + words;
    uint64_t v = src < n ? window_[src] >> rest : 0;
    if (rest != 0 && src + 1 < n) v |= window_[src + 1] << (64 - rest);
    window_[i] = v;
  }
}

// ---- missing-packet lists ------------------------------------------------------------------

uint64_t LossTracker::nack_interval_us() const noexcept {
  return std::max(to_u64_saturating(rtt_estimate_us_), kMinNackIntervalUs);
}

uint64_t LossTracker::nack_step_interval_us() const noexcept {
  return std::min(nack_interval_us(), kNackScanIntervalUs);
}

LossTracker::NackRound LossTracker::start_round(uint64_t now_us, uint64_t deadline_us, uint64_t min_age_us,
                                                uint64_t slowest_rtt_us) const noexcept {
  const uint64_t e = nack_interval_us();
  const uint64_t r = deadline_us > e ? (deadline_us - e) / e : 0;
  const uint64_t again = resend_return_us(e, slowest_rtt_us);
  return NackRound{now_us, e, again, uint32_t(std::min<uint64_t>(r, std::numeric_limits<uint32_t>::max())),
                   sat_add(deadline_us, deadline_us / 2), min_age_us};
}

void LossTracker::schedule_nack(uint32_t seq, const NackRound& round, std::vector<uint32_t>& chosen) {
  const auto [entry, fresh] = missing_.try_emplace(seq, MissingEntry{seq, round.now_us, 0, 0});
  if (fresh) first_seen_floor_us_ = std::min(first_seen_floor_us_, round.now_us);
  MissingEntry& m = *entry;
  const uint64_t age = sat_sub(round.now_us, m.first_seen_us);
  // A resend asked for now would reach the jitter buffer after it has given the place up.
  if (sat_add(age, round.interval_us) > round.late_limit_us) return;
  if (m.retries == 0) {
    if (age < round.min_age_us) return;  // may still be on its way over a slower path
  } else if (m.retries > round.retry_limit || sat_sub(round.now_us, m.last_nack_us) < round.again_us) {
    return;
  }
  ++m.retries;
  m.last_nack_us = round.now_us;
  chosen.push_back(seq);
}

std::vector<NackRange> LossTracker::collect_missing(uint64_t now_us, uint64_t deadline_us, uint64_t min_age_us) {
  const uint32_t span = highest_seq_ - window_base_;
  if (span >= kWindowBits) return {};
  const NackRound round = start_round(now_us, deadline_us, min_age_us);
  std::vector<uint32_t>& chosen = chosen_scratch_;
  chosen.clear();
  for (uint32_t i = 0; i <= span; ++i) {
    if (!window_bit(i)) schedule_nack(window_base_ + i, round, chosen);
  }
  // Entries that fell out of the window are past help. The test is a distance from the base,
  // so a window that straddles the wrap keeps its entries.
  missing_.erase_if([&](const auto& kv) { return uint32_t(kv.first - window_base_) >= kWindowBits; });
  return nack_ranges(chosen);
}

uint32_t LossTracker::session_candidates(uint32_t next_delivery_seq) const noexcept {
  // Before its first data packet the path has no highest sequence number: it has sent
  // nothing that could be missing (asking it for the delivery point would be a guess, and
  // counting it as lost would tell an idle path it loses everything).
  if (packets_total_ == 0) return 0;
  const uint32_t ahead = uint32_t(highest_seq_ + 1) - next_delivery_seq;
  if (ahead == 0 || ahead >= 2147483647u) return 0;
  return std::min<uint32_t>(highest_seq_ - next_delivery_seq, kMaxSessionCandidates - 1) + 1;
}

std::vector<NackRange> LossTracker::collect_session_missing(const jitter_buffer::JitterBuffer& jb, uint64_t now_us,
                                                            uint64_t deadline_us, uint64_t min_age_us,
                                                            uint64_t slowest_rtt_us) {
  std::vector<NackRange> out;
  collect_session_missing(jb, now_us, deadline_us, min_age_us, out, slowest_rtt_us);
  return out;
}

void LossTracker::collect_session_missing(const jitter_buffer::JitterBuffer& jb, uint64_t now_us,
                                          uint64_t deadline_us, uint64_t min_age_us, std::vector<NackRange>& out,
                                          uint64_t slowest_rtt_us) {
  const NackRound round = start_round(now_us, deadline_us, min_age_us, slowest_rtt_us);
  const uint32_t next = jb.next_delivery_seq();
  const uint32_t n = session_candidates(next);
  std::vector<uint32_t>& chosen = chosen_scratch_;
  chosen.clear();
  jb.for_each_hole_in(next, n, [&](uint32_t seq) { schedule_nack(seq, round, chosen); });
  // Here entries are bounded by age: nothing older than two windows can still be delivered.
  // The table is walked only when its oldest entry may be that old.
  const uint64_t oldest = sat_sub(now_us, sat_add(deadline_us, deadline_us));
  if (first_seen_floor_us_ < oldest) {
    uint64_t floor = kU64Max;
    missing_.erase_if([&](const auto& kv) {
      if (kv.second.first_seen_us < oldest) return true;
      floor = std::min(floor, kv.second.first_seen_us);
      return false;
    });
    first_seen_floor_us_ = floor;
  }
  nack_ranges(chosen, out);
}

std::vector<NackRange> LossTracker::nack_ranges(std::span<const uint32_t> seqs) {
  std::vector<NackRange> out;
  nack_ranges(seqs, out);
  return out;
}

void LossTracker::nack_ranges(std::span<const uint32_t> seqs, std::vector<NackRange>& out) {
  out.clear();
  if (seqs.empty()) return;
  NackRange run{seqs[0], 1};
  for (size_t i = 1; i < seqs.size(); ++i) {
    const uint32_t v = seqs[i];
    if (v == uint32_t(run.start + run.count) && run.count < 65535) {
      ++run.count;
    } else {
      out.push_back(run);
      run = {v, 1};
    }
  }
  out.push_back(run);
}

// ---- feedback step -------------------------------------------------------------------------

uint32_t LossTracker::buffer_loss(const jitter_buffer::JitterBuffer& jb) const {
  const uint32_t next = jb.next_delivery_seq();
  return jb.holes_in(next, session_candidates(next));
}

std::optional<uint32_t> LossTracker::window_loss() const noexcept {
  const uint32_t span = highest_seq_ - window_base_;
  if (span >= kWindowBits) return std::nullopt;
  uint32_t set = 0;
  const uint32_t full_words = (span + 1) / 64;
  for (uint32_t w = 0; w < full_words; ++w) set += uint32_t(std::popcount(window_[w]));
  const uint32_t tail = (span + 1) % 64;
  if (tail != 0) set += uint32_t(std::popcount(window_[full_words] & ((uint64_t{1} << tail) - 1)));
  return span + 1 - set;
}

uint32_t LossTracker::close_interval_loss(const jitter_buffer::JitterBuffer* session_buffer) {
  uint32_t l = 0;
  if (path_seq_seen_) {
    // The path's own counter says how many packets it sent in the interval; a jump of more
    // than half the counter is a restart, not a loss.
    const uint16_t expected = uint16_t(path_seq_highest_ - path_seq_base_);
    l = expected > 32768 || expected <= received_ ? 0 : expected - received_;
    path_seq_base_ = path_seq_highest_;
  } else if (session_buffer != nullptr) {
    l = buffer_loss(*session_buffer);
  } else if (const auto w = window_loss()) {
    l = *w;
  }
  lost_ = l;
  lost_total_ += l;
  return l;
}

std::vector<FeedbackRange> LossTracker::feedback_ranges() const {
  std::vector<FeedbackRange> runs;
  const uint32_t span = highest_seq_ - window_base_;
  if (span >= kWindowBits) return runs;
  FeedbackRange run{window_base_, 1, uint8_t(window_bit(0) ? 1 : 0)};
  for (uint32_t i = 1; i <= span; ++i) {
    const uint8_t bit = window_bit(i) ? 1 : 0;
    if (bit == run.received) {
      ++run.length;
    } else {
      runs.push_back(run);
      run = {window_base_ + i, 1, bit};
    }
  }
  runs.push_back(run);
  if (runs.size() > kMaxFeedbackRanges) runs.erase(runs.begin(), runs.end() - kMaxFeedbackRanges);
  return runs;
}

float LossTracker::fec_recovery_ratio() const noexcept {
  const uint64_t sum = lost_total_ + recovered_total_;
  if (sum == 0) return 1.0f;
  return float(recovered_total_) / float(sum);
}

OwdSummary LossTracker::owd_summary() const noexcept {
  if (owd_count_ == 0) return {};
  return {owd_count_, uint64_t(owd_sum_us_ / owd_count_), owd_min_us_, owd_max_us_};
}

void LossTracker::start_next_interval() noexcept {
  received_ = 0;
  lost_ = 0;
  recovered_ = 0;
  marked_packets_ = 0;
  owd_count_ = 0;
  owd_sum_us_ = 0;
  owd_min_us_ = 0;
  owd_max_us_ = 0;
}

}  // namespace corvane::receiver
