#include "client/path/time_sync.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "common/log.hpp"
#include "common/saturating.hpp"

namespace corvane::sender {

namespace {
constexpr std::string_view kTarget = "corvane_client::sender";

uint64_t seconds_to_us(double s) noexcept {
  const double us = s * 1e6;
  if (!(us > 0.0)) return 0;  // negative, zero and NaN
  if (us >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(us);
}
}  // namespace

TimeSyncSample time_sync_sample(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4) noexcept {
  // Unsigned arithmetic wraps; the results are read as signed.
  const auto rtt = int64_t((t4 - t1) - (t3 - t2));
  const auto offset = int64_t((t2 - t1) + (t3 - t4)) / 2;
  TimeSyncSample s;
  s.offset_us = offset;
  s.negative_rtt = rtt < 0;
  s.rtt_us = s.negative_rtt ? 0 : rtt;
  return s;
}

void TimeSyncRequests::record(uint32_t seq, uint64_t sent_us) {
  std::lock_guard lock(mu_);
  ring_[next_] = {seq, sent_us, true};
  next_ = (next_ + 1) % ring_.size();
}

bool TimeSyncRequests::answer(uint32_t seq, uint64_t sent_us) {
  std::lock_guard lock(mu_);
  for (Request& r : ring_) {
    if (!r.open || r.seq != seq || r.sent_us != sent_us) continue;
    r.open = false;
    return true;
  }
  return false;
}

TimeSyncCycle::TimeSyncCycle(double interval_s, uint32_t rounds, uint64_t start_us)
    : interval_us_(seconds_to_us(interval_s)),
      rounds_(rounds),
      last_request_us_(int64_t(start_us)),
      last_cycle_us_(start_us) {}

std::optional<uint32_t> TimeSyncCycle::due_request(uint64_t now_us) {
  if (rounds_sent_ >= rounds_) return std::nullopt;
  const int64_t since = int64_t(now_us) - last_request_us_;
  if (since < int64_t(kRequestSpacingUs)) return std::nullopt;  // also when the clock reads earlier
  const uint32_t seq = request_counter_++;
  ++rounds_sent_;
  last_request_us_ = int64_t(now_us);
  return seq;
}

void TimeSyncCycle::finish(uint64_t now_us, TimeSyncPass& out) {
  if (rounds_sent_ < rounds_) return;
  const int64_t since = int64_t(now_us) - last_request_us_;
  const bool reply_wait_over = since >= int64_t(kReplyWaitUs);
  if (samples_.empty()) {
    // Nothing came back: give up on this cycle so that a later one can succeed, and keep the
    // offset we have. The next cycle is due at once (last_cycle_us_ is left alone).
    if (reply_wait_over) {
      in_progress_ = false;
      out.expired = true;
    }
    return;
  }
  if (samples_.size() < rounds_sent_ && !reply_wait_over) return;

  // The fastest reply wins; among equals the earliest. A sample whose round trip came out
  // negative says nothing about the path's delay, so it wins only when it is all we have.
  const TimeSyncSample* best = nullptr;
  for (int pass = 0; pass < 2 && best == nullptr; ++pass) {
    for (const TimeSyncSample& s : samples_) {
      if (pass == 0 && s.negative_rtt) continue;
      if (best == nullptr || s.rtt_us < best->rtt_us) best = &s;
    }
  }
  TimeSyncResult r;
  r.best_rtt_us = best->rtt_us;
  r.offset_us = best->offset_us;
  r.samples = uint32_t(samples_.size());
  r.rounds_sent = rounds_sent_;
  out.completed = r;
  last_cycle_us_ = now_us;
  cycle_done_ = true;
  samples_.clear();
  in_progress_ = false;
}

uint64_t TimeSyncCycle::next_due_us() const noexcept {
  if (!in_progress_) return cycle_done_ ? sat::add(last_cycle_us_, interval_us_) : 0;
  // Signed like the request time (a cycle's start puts its "previous" request a spacing
  // earlier, so that the first goes out at once).
  const int64_t due = last_request_us_ + int64_t(rounds_sent_ < rounds_ ? kRequestSpacingUs : kReplyWaitUs);
  return due < 0 ? 0 : uint64_t(due);
}

void TimeSyncCycle::maybe_start(uint64_t now_us, TimeSyncPass& out) {
  if (cycle_done_) {
    if (now_us < last_cycle_us_ || now_us - last_cycle_us_ < interval_us_) return;
  }
  rounds_sent_ = 0;
  samples_.clear();
  last_request_us_ = int64_t(now_us) - int64_t(kRequestSpacingUs);  // first request next pass
  in_progress_ = true;
  out.started = true;
}

void log_time_sync_pass(const TimeSyncPass& p, uint8_t sender_id) {
  if (p.expired) LOG_DEBUG(kTarget, "Time sync cycle ended without a reply", {{"sender_id", sender_id}});
  if (const auto& r = p.completed)
    LOG_INFO(kTarget, "Time sync complete",
             {{"sender_id", sender_id}, {"best_rtt_us", r->best_rtt_us}, {"offset_us", r->offset_us},
              {"samples", r->samples}});
  if (p.started) LOG_DEBUG(kTarget, "Starting time sync cycle", {{"sender_id", sender_id}});
}

std::string time_sync_session_log_line(std::string_view iface, const TimeSyncResult& r) {
  return fmt::format("[TIMESYNC] {} offset={:.1f}ms rtt={:.1f}ms ({}/{} samples)", iface,
                     double(r.offset_us) / 1000.0, double(r.best_rtt_us) / 1000.0, r.samples, r.rounds_sent);
}

}  // namespace corvane::sender
