#include "client/path/congestion.hpp"
#include "common/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "common/config/client_config.hpp"
#include "common/log.hpp"

namespace corvane::congestion {

namespace {

constexpr std::string_view kSenderTarget = "corvane_client::sender";
constexpr std::string_view kCongestionTarget = "corvane_client::congestion";
constexpr std::string_view kTraceTarget = "cc_trace";

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t seconds_to_us(double s) noexcept { return saturate_u64(s * 1e6); }

uint64_t since(uint64_t now_us, uint64_t then_us) noexcept { return now_us > then_us ? now_us - then_us : 0; }

uint32_t inc_sat(uint32_t v) noexcept { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

uint32_t add_sat(uint32_t a, uint32_t b) noexcept {
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

// The share of what was sent that a loss ratio leaves delivered (a report out of range
// counts as none lost or all lost).
double kept_share(double loss) noexcept { return 1.0 - std::clamp(loss, 0.0, 1.0); }

bool is_cellular(config::InterfaceType t) noexcept {
  return t == config::InterfaceType::Cellular4G || t == config::InterfaceType::Cellular5G;
}

// RTT threshold (ms) and loss threshold (ratio) by interface type.
constexpr double kRttThresholdMs[config::kInterfaceTypeCount] = {150.0, 200.0, 300.0, 150.0};
constexpr double kLossThreshold[config::kInterfaceTypeCount] = {0.01, 0.02, 0.03, 0.03};

}  // namespace

std::string_view cc_state_name(CcState s) noexcept {
  switch (s) {
    case CcState::Steady: return "Steady";
    case CcState::Increase: return "Increase";
    case CcState::Reduce: return "Reduce";
    case CcState::ProbeBw: return "ProbeBw";
    case CcState::ProbeRtt: return "ProbeRtt";
  }
  return "Steady";
}

uint64_t saturate_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;                  // negative, zero and NaN
  if (v >= 18446744073709551616.0) return kU64Max;  // 2^64
  return uint64_t(v);
}

CongestionController::CongestionController(const config::CongestionConfig& cfg, uint64_t initial_rate_bps,
                                           uint64_t min_rate_bps, config::InterfaceType iface_type, ProbeGrant grant,
                                           uint64_t now_us, uint64_t start_rate_bps)
    : probe_bw_duration_us_(seconds_to_us(cfg.probe_bw_duration_s)),
      probe_rtt_interval_us_(seconds_to_us(cfg.probe_rtt_interval_s)),
      probe_rtt_duration_us_(cfg.probe_rtt_duration_ms > kU64Max / 1000 ? kU64Max : cfg.probe_rtt_duration_ms * 1000),
      reduce_floor_headroom_(cfg.cc_reduce_floor_headroom),
      floor_escape_frac_(cfg.cc_floor_escape_frac),
      reduce_floor_min_frac_(cfg.cc_reduce_floor_min_frac),
      increase_step_limit_(cfg.increase_step_limit),
      floor_escape_clear_ticks_(cfg.cc_floor_escape_clear_ticks),
      enable_probe_bw_(cfg.enable_probe_bw.value_or(false)),
      reduce_floor_at_capacity_(cfg.cc_reduce_floor_at_capacity),
      floor_escape_enabled_(cfg.cc_floor_escape),
      thresholds_{kRttThresholdMs[size_t(iface_type) % config::kInterfaceTypeCount],
                  kLossThreshold[size_t(iface_type) % config::kInterfaceTypeCount]},
      gain_(is_cellular(iface_type) ? cfg.probe_bw_gain_cellular : cfg.probe_bw_gain),
      initial_rate_bps_(initial_rate_bps),
      start_rate_bps_(start_rate_bps != 0 ? start_rate_bps : initial_rate_bps),
      min_rate_bps_(min_rate_bps),
      max_rate_bps_(cfg.max_pacing_rate_bps
                        ? *cfg.max_pacing_rate_bps
                        : saturate_u64(double(initial_rate_bps) * (is_cellular(iface_type) ? cfg.max_rate_multiplier_cellular
                                                                                           : cfg.max_rate_multiplier))),
      grant_(std::move(grant)),
      state_since_us_(now_us),
      last_probe_rtt_us_(now_us),
      probe_step_at_us_(now_us),
      pacing_bps_(start_rate_bps_),
      pre_probe_bps_(pacing_bps_),
      min_rtt_ms_(std::numeric_limits<double>::max()),
      sustainable_(seconds_to_us(cfg.sustainable_window_s)),
      filled_(seconds_to_us(cfg.sustainable_window_s)),
      last_feedback_us_(now_us),
      send_base_us_(now_us) {}

double CongestionController::min_rtt_ms() const noexcept {
  return min_rtt_ms_ == std::numeric_limits<double>::max() ? 0.0 : min_rtt_ms_;
}

uint64_t CongestionController::carried_bps(uint32_t recv_rate_pps) const noexcept {
  return saturate_u64(double(recv_rate_pps) * double(kBitsPerUnit) * carried_per_counted_);
}

double CongestionController::queue_free_delivery_bps(double loss) const noexcept {
  return kQueuedDelivery * double(low_send_bps_) * kept_share(loss);
}

uint64_t CongestionController::counted_bound_bps() const noexcept {
  if (filled_bps_ != 0) return filled_bps_;
  if (measured_once_ || start_cleared_ || !start_fell_short_ || start_rate_bps_ >= configured_bps()) return 0;
  return start_rate_bps_;
}

bool CongestionController::at_link_lately(uint64_t now_us) const noexcept {
  return (link_bound_us_ && since(now_us, *link_bound_us_) < kLinkBoundNoProbeUs) ||
         (at_measure_us_ && since(now_us, *at_measure_us_) < kAtMeasureNoProbeUs);
}

uint64_t start_rate_bps(uint64_t initial_rate_bps, uint64_t min_rate_bps) noexcept {
  const uint64_t start = saturate_u64(CongestionController::kStartRateShare * double(initial_rate_bps));
  return std::min(std::max(start, min_rate_bps), std::max(initial_rate_bps, min_rate_bps));
}

bool CongestionController::carried_all_of(uint64_t delivered_bps, uint64_t rate_bps, double loss) noexcept {
  return double(delivered_bps) >= kCarriedAllDelivery * double(rate_bps) * kept_share(loss);
}

uint64_t CongestionController::increase_ceiling_bps(double loss) const noexcept {
  if (sustainable_bps_ == 0) return kU64Max;
  return saturate_u64(kIncreaseStep * double(sustainable_bps_) / kept_share(loss));
}

double CongestionController::utilisation() const noexcept {
  if (pacing_bps_ == 0) return 1.0;
  return double(delivered_bps_) / double(pacing_bps_);
}

uint64_t CongestionController::clamp_rate(double rate) const noexcept {
  return std::min(std::max(saturate_u64(rate), min_rate_bps_), max_rate_bps_);
}

void CongestionController::feedback_packet_part(const FeedbackSample& fb, const FeedbackContext& ctx) {
  const uint64_t now = ctx.now_us;
  const uint64_t dt_us = std::max<uint64_t>(since(now, send_base_us_), 1);
  const uint64_t bytes = ctx.bytes_sent > send_base_bytes_ ? ctx.bytes_sent - send_base_bytes_ : 0;
  const uint64_t send_bps = saturate_u64(double(bytes) * 8.0 / double(dt_us) * 1e6);
  // The same interval in pacing units, every kind of packet counted as the pacer counts it:
  // a 940-byte datagram costs a whole unit, so real bytes would show a path that sends all
  // its rate allows as using 88 % of it.
  const uint64_t units = ctx.units_sent > send_base_units_ ? ctx.units_sent - send_base_units_ : 0;
  paced_send_bps_ = saturate_u64(double(units) * double(kBitsPerUnit) / double(dt_us) * 1e6);
  app_limited_ = double(paced_send_bps_) < kAppLimitedFraction * double(pacing_bps_);
  // A Feedback describes what was sent about a round trip before it arrives: the send rates
  // of that long and an interval and a half more (the intervals' edges and the round trip
  // move) are kept to be set against it.
  sent_samples_.emplace_back(now, paced_send_bps_);
  const uint64_t span_us = sat::add(saturate_u64(srtt_ms_ * 1000.0), sat::add(dt_us, dt_us / 2));
  while (sent_samples_.size() > kMaxSentSamples || (sent_samples_.size() > 1 && since(now, sent_samples_.front().first) > span_us))
    sent_samples_.pop_front();
  low_send_bps_ = paced_send_bps_;
  for (const auto& [at, bps] : sent_samples_) low_send_bps_ = std::min(low_send_bps_, bps);
  send_base_bytes_ = ctx.bytes_sent;
  send_base_units_ = ctx.units_sent;
  send_base_us_ = now;
  // The server counts only data packets and resends as received; the FEC repairs went over
  // the same link beside them. Counted alone, a link that carried a 14 % FEC share was
  // measured 14 % short, and the share it was given was then cut for its FEC once more: in
  // the lab one of two 6 Mbit/s links was given a third of a 10 Mbit/s stream, and the other
  // overflowed.
  const uint64_t counted = ctx.counted_sent > counted_base_ ? ctx.counted_sent - counted_base_ : 0;
  const uint64_t repairs = ctx.repairs_sent > repairs_base_ ? ctx.repairs_sent - repairs_base_ : 0;
  if (counted != 0) carried_per_counted_ = double(counted + repairs) / double(counted);
  counted_base_ = ctx.counted_sent;
  repairs_base_ = ctx.repairs_sent;
  // The server's figure is what the path's link carries when the path filled its rate over
  // all the intervals it may describe (one filled interval after a quiet one got the quiet
  // one's delivery, and the path's share was cut to it), or when its link held a queue and
  // delivered clearly less than it was sent: then the link, not the rate, set the figure. At
  // the stream's start that is the only measure there is (a share of the stream is below the
  // starting rate yet above a slow link); without it the paths were counted at their starting
  // rates for seconds, with full FEC and shares above what the links carry.
  const uint64_t delivered = carried_bps(fb.recv_rate_pps);
  if (fb.recv_rate_pps != 0) {
    const bool filled = double(low_send_bps_) >= kAppLimitedFraction * double(pacing_bps_);
    if (!first_delivery_us_) first_delivery_us_ = now;
    // A path whose link carried all of its start rate, twice in a row (a jittery link hands
    // over a bunch of late packets in one interval), has a link at least that fast: the
    // start rate bounds nothing there, and it goes to its configured rate at once. Alone with
    // the stream (one path, or the cheap tier of cost routing) it would otherwise climb a
    // step per Feedback while the client's queue grew (200 datagrams lost in the lab's first
    // two seconds). Only a rate at or above the start counts: one a loss cut below it was
    // found short, and what its link carries of the cut rate says nothing of the configured one.
    const bool given_start = !start_over_ && pacing_bps_ >= start_rate_bps_;
    const bool at_start = given_start && filled && pacing_bps_ < configured_bps();
    const bool carried_all = carried_all_of(delivered, pacing_bps_, fb.loss_ratio);
    if (start_clear_.update(at_start && carried_all) && !probing()) {
      pacing_bps_ = std::max(pacing_bps_, configured_bps());
      start_cleared_ = true;
    }
    const double expected = queue_free_delivery_bps(fb.loss_ratio);
    // A link that holds a queue delivers at its rate: an interval with next to nothing delivered
    // is a gap (a route that just got longer, the packets in flight on it missing from one or
    // two intervals; or an outage, which the collapse test takes), not a queue.
    const bool gap = next_to_nothing(delivered, low_send_bps_);
    // Given about all of its start rate in this interval (the path's lowest recent send may
    // still be below it: `filled` is the stricter test), the link did not carry it.
    if (given_start && !app_limited_ && !carried_all && !gap)
      start_fell_short_ = true;
    delivery_short_.update(!gap && double(delivered) < (ctx.suppressed ? queue_free_delivery_bps(0.0) : expected));
    carried_sent_.update(!gap && carried_all_of(delivered, low_send_bps_, fb.loss_ratio));
    const bool starting = filled_bps_ == 0 && since(now, *first_delivery_us_) < kStartMeasureUs;
    // The smoothed round trip well above its settled least: the link holds a queue.
    const bool above_least = srtt_above_least(kQueuedRttRatio);
    const bool short_of_sent =
        (srtt_ms_ > kQueuedRttRatio * min_rtt_ms() && double(delivered) < expected &&
         expected - double(delivered) >= kMinShortfallBps) ||
        (starting && srtt_above_least(kStartQueuedRttRatio) &&
         double(delivered) < double(low_send_bps_) * kept_share(fb.loss_ratio));
    const bool link_bound = link_short_.update(short_of_sent);
    // A path that carried more than its measure says has outgrown it, filled or not.
    if (filled || link_bound || (filled_bps_ != 0 && delivered > filled_bps_)) filled_.add(now, delivered);
    if (link_bound) link_bound_us_ = now;
    // A measure stands for its window, then lapses: a path whose link has grown is not held
    // to an old figure. A path whose link was measured once and whose round trip stands
    // above its least again (see kRequeuedRttRatio) has no measure left, though: its link
    // holds a queue, so what it delivers is what the link carries, and that is its measure.
    // Lapsed to nothing, a path under-fed in a squeeze was counted at its pacing rate (well
    // above its link) for the rest of the stream: the FEC went back to its full share and
    // its queue grew to 200 ms.
    if (srtt_above_least(kRequeuedRttRatio) && measured_once_ && filled_.max(now) == 0) filled_.add(now, delivered);
    // A path never measured whose queue keeps growing: measured at what it delivered while
    // it grew (see kQueueGrowthUs).
    if (!above_least || measured_once_ || starting) {
      growth_.reset();
    } else if (!growth_) {
      growth_ = QueueGrowth{now, srtt_ms_};
    } else {
      growth_->sent_bits += double(paced_send_bps_) * double(dt_us) / 1e6;
      growth_->delivered_bits += double(delivered) * double(dt_us) / 1e6;
      const uint64_t span_us = since(now, growth_->since_us);
      if (span_us >= kQueueGrowthUs) {
        const bool rose = srtt_ms_ - growth_->srtt_ms >= kQueueGrowthRise * least_srtt_ms_;
        const bool fell_short =
            growth_->delivered_bits < growth_->sent_bits * kept_share(fb.loss_ratio);
        if (rose && fell_short) {
          filled_.add(now, saturate_u64(growth_->delivered_bits / double(span_us) * 1e6));
          link_bound_us_ = now;
          growth_.reset();
        } else {
          growth_ = QueueGrowth{now, srtt_ms_};
        }
      }
    }
  } else {
    // Nothing delivered is the deepest gap: the short intervals on either side of it are no
    // two in a row.
    delivery_short_.reset();
    carried_sent_.reset();
  }
  filled_bps_ = filled_.max(now);
  if (filled_bps_ != 0) measured_once_ = true;
  if (filled_bps_ != 0 && double(delivered) >= kQueuedDelivery * double(filled_bps_)) at_measure_us_ = now;
  // The start is over. A path it did not measure was never filled to its start rate: its
  // share of the stream is small, and the start rate would only slow it down when another
  // path goes and it must take that one's share (a step per Feedback while the client's
  // queue grows). It goes to its configured rate.
  if (!start_over_ && first_delivery_us_ && since(now, *first_delivery_us_) >= kStartMeasureUs) {
    start_over_ = true;
    // A path whose link fell short of its start rate keeps its rate: the link did not carry
    // even that, and lifted to the configured rate it paced at 1.7 times the link for the
    // rest of the lab's squeeze.
    if (!measured_once_ && !start_fell_short_) {
      uint64_t& rate = probing() ? pre_probe_bps_ : pacing_bps_;
      rate = std::max(rate, configured_bps());
    }
  }

  if (probing()) return;
  if (send_bps < kCollapseMinSendBps) {
    collapse_streak_ = 0;
    return;
  }
  if (next_to_nothing(delivered, send_bps)) {
    // Sending into a path that delivers almost nothing. With the capacity floor on, a send
    // rate the path has sustained before is no collapse (the loss is elsewhere).
    if (reduce_floor_at_capacity_ && sustainable_bps_ != 0 && send_bps <= sustainable_bps_)
      collapse_streak_ = 0;
    else
      collapse_streak_ = inc_sat(collapse_streak_);
    return;
  }
  collapse_streak_ = 0;
  sustainable_.add(now, delivered);
  sustainable_bps_ = sustainable_.max(now);
}

void CongestionController::prune_windows(uint64_t now_us) {
  for (auto* w : {&loss_events_, &flag_events_})
    while (!w->empty() && since(now_us, w->front()) > kEventWindowUs) w->pop_front();
}

FeedbackOutcome CongestionController::on_feedback(const FeedbackSample& fb, const FeedbackContext& ctx) {
  const uint64_t now = ctx.now_us;
  FeedbackOutcome out;
  // Would-block errors are gathered even from a message that decides nothing, so none are
  // lost between the transmit loop handing them over and the next decision.
  wouldblock_acc_ = add_sat(wouldblock_acc_, ctx.wouldblock);

  const bool from_feedback_packet = fb.rtt_ms == 0.0;
  if (from_feedback_packet) {
    feedback_packet_part(fb, ctx);
    // Also a Feedback that decides nothing is the path's latest loss: 0 lost of 0 for a path
    // that carried no data (fillers only), 1 for one that lost all it carried. Kept from an
    // earlier Feedback, the loss that took a path out of use stayed its figure for as long
    // as it carried nothing.
    reported_loss_ = ctx.suppressed ? 0.0 : fb.loss_ratio;
  }
  if (fb.recv_rate_pps == 0 && !(fb.rtt_ms > 0.0)) {
    out.util = utilisation();
    return out;
  }
  out.decided = true;

  // Suppression: the session is moving traffic between paths. A probe ends, the rate goes
  // back to at least the configured rate, so the paths left when one goes can take its share
  // at once, and no earlier event counts any more. In the path's first seconds only to its
  // start rate: the paths are added under suppression at the stream's start, and lifted to
  // the configured rate they would all start there after all.
  if (ctx.suppressed && !suppressed_before_) {
    if (probing()) {
      pacing_bps_ = std::max(pacing_bps_, pre_probe_bps_);
      grant_.release();
    }
    const uint64_t back_to = start_over_ ? configured_bps() : start_rate_bps_;
    pacing_bps_ = std::min(std::max({pacing_bps_, back_to, min_rate_bps_}), max_rate_bps_);
    loss_events_.clear();
    flag_events_.clear();
    ahead_of_link_ = false;
    state_ = CcState::Steady;
    state_since_us_ = now;
  }
  suppressed_before_ = ctx.suppressed;
  loss_ = ctx.suppressed ? 0.0 : fb.loss_ratio;
  if (ctx.suppressed) reported_loss_ = 0.0;  // at an RttAck too: the loss is not the path's

  // Estimates.
  if (fb.recv_rate_pps != 0) {
    delivered_bps_ = carried_bps(fb.recv_rate_pps);
    if (state_ == CcState::ProbeBw) peak_delivered_bps_ = std::max(peak_delivered_bps_, delivered_bps_);
  }
  if (fb.rtt_ms > 0.0) {
    srtt_ms_ = srtt_ms_ == 0.0 ? fb.rtt_ms : 0.875 * srtt_ms_ + 0.125 * fb.rtt_ms;
    min_rtt_ms_ = std::min(min_rtt_ms_, fb.rtt_ms);
    rtt_samples_ = inc_sat(rtt_samples_);
    if (rtt_samples_ >= kSettledRttSamples)
      least_srtt_ms_ = least_srtt_ms_ == 0.0 ? srtt_ms_ : std::min(least_srtt_ms_, srtt_ms_);
  }
  if (from_feedback_packet && fb.recv_rate_pps != 0) last_feedback_us_ = now;

  // Events.
  if (fb.loss_ratio > thresholds_.loss && !ctx.suppressed) loss_events_.push_back(now);
  if (fb.congestion_marked) flag_events_.push_back(now);
  prune_windows(now);

  // Signal.
  const bool rtt_high = srtt_ms_ > thresholds_.rtt_ms;
  // A round trip above the threshold on a path that used all its rate and whose link
  // delivered all of it, twice in a row, is the route's length, not a queue: the link takes
  // what it is given. Read as congestion it held the path at its rate: in the lab a primary
  // whose delay rose by 400 ms had to carry the whole stream (the other path's delay was a
  // buffer away) at the rate it had carried 60 % of it at, and the late-data drop took the
  // rest from the client's queue (140-370 datagrams a second). A step past its link shows as
  // a shortfall within a round trip, and the climb's ceiling bounds it.
  const bool long_route = rtt_high && carried_sent_.twice() && !app_limited_;
  const bool rtt_signal = rtt_high && !long_route;
  const bool collapsed = collapse_streak_ >= kCollapseStreak;
  bool signal = false;
  bool gentle = true;
  if (!ctx.suppressed) {
    signal = loss_events_.size() >= kEventCount || flag_events_.size() >= kEventCount || rtt_signal || collapsed;
    gentle = collapsed && loss_ <= thresholds_.loss;
  } else {
    signal = collapsed || rtt_signal || flag_events_.size() >= kEventCount;
  }
  clean_streak_ = signal ? 0 : inc_sat(clean_streak_);
  const uint32_t ecn_ce = std::exchange(wouldblock_acc_, 0);
  out.ecn_ce = ecn_ce;

  // Transitions.
  const uint64_t in_state = since(now, state_since_us_);
  switch (state_) {
    case CcState::Steady:
      if (signal) {
        reduce(gentle, rtt_high, now);
      } else if (!ctx.suppressed && enable_probe_bw_ && !at_link_lately(now) && grant_.try_take()) {
        if (since(now, last_probe_rtt_us_) < probe_rtt_interval_us_)
          out.probe_bw_entered = enter_probe_bw(now);
        else
          enter_probe_rtt(now);
      } else if (ecn_ce != 0) {
        // The socket pushed back: hold the rate.
      } else if (fb.loss_ratio < 0.5 * thresholds_.loss && !rtt_signal && (!app_limited_ || floor_escape())) {
        // Only a path that used all its rate learns that the link may carry more; one that
        // was given less holds its rate.
        state_ = CcState::Increase;
        state_since_us_ = now;
        increase_steps_ = 0;
      }
      break;
    case CcState::Increase:
      if (signal) {
        reduce(gentle, rtt_high, now);
      } else if (ecn_ce != 0) {
        to_steady(now);
      } else if (from_feedback_packet) {
        // One step per feedback interval, the one that measured whether the path used its
        // rate: an RTT sample in between says nothing about that. An interval the path did
        // not fill says nothing of the link either, so it ends the climb without a step.
        if (app_limited_) {
          to_steady(now);
          break;
        }
        // Nor does a rate already a step above the most the link delivered lately (less what
        // it lost): the link has not carried it, and a step beyond it is a guess. A path that
        // sends 80-95 % of its rate counts as filling it, and stepped on such intervals alone
        // its rate crept to 1.3-1.7 times its link in the lab's squeeze. A link that carries
        // the climb delivers it a round trip later, and the climb goes on from there.
        const uint64_t delivered_ceiling = increase_ceiling_bps(fb.loss_ratio);
        uint64_t ceiling = delivered_ceiling;
        // On a long route what the link delivers describes what was sent a round trip ago:
        // while it carries all of that, the climb is bounded by what the path sends now, a step
        // per Feedback, not a step a round trip. Held to the delivered rate, a primary whose
        // delay rose by 400 ms grew 5 % in each 800 ms round trip when it had to take the whole
        // stream from 60-80 % of it, and the client's queue dropped the rest for 4-7 s. After a
        // climb ahead that its link did not carry, the path climbs a step a round trip for a
        // while, unless its link has since delivered a step more than it had then: the cut
        // came from an interval's noise (a share that just moved), not from the link. Nor is
        // any other shortfall a reason: the route getting longer shows one, and a climb held
        // back by it, or by one noisy cut, started 10 s late.
        const bool held_back = ahead_cut_ && since(now, ahead_cut_->at_us) < kLinkBoundNoProbeUs &&
                               double(sustainable_bps_) < kIncreaseStep * double(ahead_cut_->delivered_bps);
        const bool climb_ahead = long_route && !held_back;
        if (climb_ahead) ceiling = std::max(ceiling, saturate_u64(kIncreaseStep * double(paced_send_bps_)));
        if (pacing_bps_ >= ceiling) {
          to_steady(now);
          break;
        }
        pacing_bps_ = clamp_rate(std::min(double(pacing_bps_) * kIncreaseStep, double(ceiling)));
        ahead_of_link_ = climb_ahead && pacing_bps_ > delivered_ceiling;
        increase_steps_ = inc_sat(increase_steps_);
        const bool stay =
            pacing_bps_ != 0 && fb.loss_ratio < 0.9 * thresholds_.loss && increase_steps_ < increase_step_limit_;
        if (!stay) to_steady(now);
      }
      break;
    case CcState::Reduce:
      // Signals are ignored for the hold: the reduction needs a round trip or so to show.
      if (double(in_state) >= reduce_hold_s() * 1e6) to_steady(now);
      break;
    case CcState::ProbeBw:
      if (signal) {
        // The probe found the link's limit: what it delivered on the way is what the link
        // carries, the rate before it only when that was more.
        pacing_bps_ = std::max(pre_probe_bps_, peak_delivered_bps_);
        end_probe(now);
      } else if (in_state < probe_bw_duration_us_) {
        if (since(now, probe_step_at_us_) >= probe_step_us_) {
          pacing_bps_ = clamp_rate(double(pacing_bps_) * gain_);
          probe_step_at_us_ = now;
        }
      } else {
        const uint64_t m = std::max(peak_delivered_bps_, delivered_bps_);
        pacing_bps_ = m == 0 ? clamp_rate(double(pacing_bps_)) : clamp_rate(double(m) * 1.05);
        end_probe(now);
      }
      break;
    case CcState::ProbeRtt:
      if (in_state >= probe_rtt_duration_us_) {
        pacing_bps_ = pre_probe_bps_;
        last_probe_rtt_us_ = now;
        end_probe(now);
      }
      break;
  }
  out.util = utilisation();
  return out;
}

bool CongestionController::after_burst(uint64_t now_us) {
  if (!probing()) return false;
  const bool fresh = since(now_us, last_feedback_us_) < kFreshFeedbackUs;
  const uint64_t in_state = since(now_us, state_since_us_);
  if (state_ == CcState::ProbeRtt) {
    if (fresh && in_state < probe_rtt_duration_us_) return false;
    pacing_bps_ = pre_probe_bps_;
    last_probe_rtt_us_ = now_us;
  } else {
    if (fresh && in_state < probe_bw_duration_us_) return false;
    if (fresh) {
      const uint64_t m = std::max(peak_delivered_bps_, delivered_bps_);
      pacing_bps_ = m == 0 ? clamp_rate(double(pacing_bps_)) : clamp_rate(double(m) * 1.05);
    } else {
      // Without feedback the probe proved nothing: back to where it started.
      pacing_bps_ = clamp_rate(double(pre_probe_bps_));
    }
  }
  end_probe(now_us);
  return true;
}

std::optional<uint64_t> CongestionController::next_due_us() const noexcept {
  if (!probing()) return std::nullopt;
  const uint64_t duration_us = state_ == CcState::ProbeRtt ? probe_rtt_duration_us_ : probe_bw_duration_us_;
  return std::min(sat::add(state_since_us_, duration_us), sat::add(last_feedback_us_, kFreshFeedbackUs));
}

void CongestionController::reduce(bool gentle, bool queued, uint64_t now_us) {
  pre_probe_bps_ = pacing_bps_;
  uint64_t floor = 0;
  if (reduce_floor_at_capacity_ && sustainable_bps_ != 0)
    floor = saturate_u64(double(sustainable_bps_) * reduce_floor_headroom_);
  // The round trip alone (its smoothed figure lags the queue by several holds, so it cut
  // again and again after the rate was already below the link: 10.5 to 4 Mbit/s on a
  // 6 Mbit/s link in the lab's first seconds) takes the rate no lower than what the link
  // delivers. Loss (also the latest Feedback's alone), marks and collapse still cut below it.
  const bool round_trip_only = queued && collapse_streak_ < kCollapseStreak && reported_loss_ <= thresholds_.loss &&
                               loss_events_.size() < kEventCount && flag_events_.size() < kEventCount;
  if (round_trip_only)
    floor = std::max(floor, std::min(pacing_bps_, saturate_u64(kQueueCutFloor * double(delivered_bps_))));
  if (reduce_floor_min_frac_ > 0.0)
    floor = std::max(floor, saturate_u64(reduce_floor_min_frac_ * double(max_rate_bps_)));
  uint64_t next = 0;
  if (collapse_streak_ < kCollapseStreak || floor == 0) {
    // The loss of the latest Feedback: an RTT sample carries none, and a reduction it
    // triggers (the round trip is high) must not forget what the link loses.
    const double factor = gentle ? 0.85 : std::sqrt(std::max(1.0 - reported_loss_, 0.1));
    uint64_t reduced = saturate_u64(factor * double(pacing_bps_));
    // A path given less than its rate whose link holds a queue all the same: a rate above
    // what it sends and what the link delivers only keeps that queue full (with a high round
    // trip and little loss the factor would take nothing off at all). Never below what it
    // sends (the queue would move onto the client), and, one Feedback's figures being noisy,
    // at most kDeliveredCut of the way down at once. Loss alone is no such evidence: links
    // lose at random. Nor is a high round trip alone: a path whose route got longer delivers
    // all it is sent, and cutting it toward what it sends shrank its share, hence what it
    // sent, hence its rate, Feedback after Feedback, until it carried nothing.
    // The lowest recent send rate stands for the one the Feedback describes: a path whose
    // share moves sends more one interval than the one before, and the server's figure for
    // the earlier one, set against the later, looked like a queue. And two Feedbacks in a
    // row, neither of them a gap: a route that just got longer delivers next to nothing for
    // a round trip's growth, then one short interval, and a share that just moved shows one
    // short interval too. A slowed primary cut on those stayed below the stream for as long
    // as its round trip stood above the threshold, which lets it grow no more.
    if (!gentle && queued && app_limited_ && delivered_bps_ != 0 && delivery_short_.twice())
      reduced = std::min(reduced, std::max({delivered_bps_, paced_send_bps_,
                                            saturate_u64(kDeliveredCut * double(pacing_bps_))}));
    next = std::max(reduced, floor);
  } else {
    next = floor;
  }
  // A climb ahead of the link's answer that the link did not carry: the steps it took past
  // what the link delivered go (the round trip alone takes nothing off a long route, and the
  // path would go on pacing past its link), down to the configured floors at most, and the
  // link counts as measured full: no probe, and the climb goes on a step a round trip.
  if (std::exchange(ahead_of_link_, false)) {
    next = std::min(next, std::max(increase_ceiling_bps(reported_loss_), floor));
    link_bound_us_ = now_us;
    ahead_cut_ = AheadCut{now_us, sustainable_bps_};
  }
  pacing_bps_ = std::max(next, min_rate_bps_);
  state_ = CcState::Reduce;
  state_since_us_ = now_us;
  loss_events_.clear();
  flag_events_.clear();
  collapse_streak_ = 0;
}

void CongestionController::to_steady(uint64_t now_us) {
  state_ = CcState::Steady;
  state_since_us_ = now_us;
  increase_steps_ = 0;
}

void CongestionController::end_probe(uint64_t now_us) {
  grant_.release();
  to_steady(now_us);
}

ProbeBwEntry CongestionController::enter_probe_bw(uint64_t now_us) {
  ProbeBwEntry e;
  e.before_bps = pacing_bps_;
  ahead_of_link_ = false;  // the probe sets the rate from what the link delivers
  // From what the path delivers, not from its rate: a rate the stream never used says
  // nothing of the link, and boosting it would push the link far past what it carries.
  // A path the server has not yet reported on (new, or added again after the server lost
  // it) has no such figure: a probe looks for more than the path has, so it starts from
  // the path's own rate. From the minimum rate it would cut the path to almost nothing
  // for the probe's length while the path carries its share of the stream.
  const uint64_t from_bps = delivered_bps_ != 0 ? delivered_bps_ : pacing_bps_;
  e.after_boost_bps = saturate_u64(double(std::max(from_bps, min_rate_bps_)) * gain_);
  e.max_rate_bps = max_rate_bps_;
  e.gain = gain_;
  pre_probe_bps_ = pacing_bps_;
  peak_delivered_bps_ = 0;
  pacing_bps_ = std::min(std::max(e.after_boost_bps, min_rate_bps_), max_rate_bps_);
  e.after_clamp_bps = pacing_bps_;
  state_ = CcState::ProbeBw;
  state_since_us_ = now_us;
  probe_step_at_us_ = now_us;
  // Each gain step lasts a few round trips so its effect shows in the feedback.
  probe_step_us_ = seconds_to_us(std::max(4.0 * std::max(srtt_ms_ / 1000.0, 0.025), 0.1));
  return e;
}

void CongestionController::enter_probe_rtt(uint64_t now_us) {
  pre_probe_bps_ = pacing_bps_;
  pacing_bps_ = std::max(pacing_bps_ / 2, min_rate_bps_);
  state_ = CcState::ProbeRtt;
  state_since_us_ = now_us;
}

bool CongestionController::floor_escape() const noexcept {
  if (!floor_escape_enabled_) return false;
  const uint64_t low = min_rate_bps_ > kU64Max / 3 ? kU64Max : 3 * min_rate_bps_ / 2;
  if (pacing_bps_ <= low) return true;
  return floor_escape_frac_ > 0.0 && clean_streak_ >= floor_escape_clear_ticks_ &&
         double(pacing_bps_) < floor_escape_frac_ * double(max_rate_bps_);
}

double CongestionController::reduce_hold_s() const noexcept {
  return std::max(srtt_ms_ / 1000.0, 0.05) * (1.0 + std::min(4.0 * reported_loss_, 2.0));
}

std::string format_rate(uint64_t bps) {
  if (bps >= 1'000'000'000) return fmt::format("{:.1f} Gbps", double(bps) / 1e9);
  if (bps >= 1'000'000) return fmt::format("{:.1f} Mbps", double(bps) / 1e6);
  if (bps >= 1'000) return fmt::format("{:.1f} Kbps", double(bps) / 1e3);
  return fmt::format("{} bps", bps);
}

std::optional<std::string> CcLineTracker::check(std::string_view iface, CcState state, uint64_t rate_bps) {
  std::optional<std::string> line;
  if (state != state_) {
    line = fmt::format("[CC] {} {}-->{}  rate={}-->{}", iface, cc_state_name(state_), cc_state_name(state),
                       format_rate(rate_bps_), format_rate(rate_bps));
    state_ = state;
  }
  rate_bps_ = rate_bps;
  return line;
}

void log_cc_initialized(const CongestionController& cc) {
  LOG_INFO(kSenderTarget, "CC initialized for sender",
           {{"initial_rate_bps", cc.initial_rate_bps()}, {"min_rate_bps", cc.min_rate_bps()},
            {"max_rate_bps", cc.max_rate_bps()}});
}

void log_probe_bw_entry(const ProbeBwEntry& e) {
  LOG_INFO(kCongestionTarget, "enter_probe_bw rate change",
           {{"before_bps", e.before_bps}, {"after_boost_bps", e.after_boost_bps},
            {"after_clamp_bps", e.after_clamp_bps}, {"max_rate_bps", e.max_rate_bps}, {"gain", e.gain}});
}

void log_cc_feedback(const CongestionController& cc, const FeedbackSample& fb, const FeedbackOutcome& out,
                     bool suppressed, std::string_view iface, uint8_t sender_id, uint64_t retx_wire_bps,
                     const sender::QueueAgeSummary& queue) {
  LOG_TRACE(kTraceTarget, "cc_feedback",
            {{"iface", iface}, {"sender_id", sender_id}, {"state", log::display(cc_state_name(cc.state()))},
             {"pacing_bps", cc.pacing_bps()}, {"rtt_ms", cc.srtt_ms()}, {"loss_ratio", cc.loss()},
             {"fb_loss_ratio", fb.loss_ratio}, {"suppressed", suppressed}, {"ecn_ce", out.ecn_ce},
             {"recv_rate_pps", fb.recv_rate_pps}, {"retx_wire_bps", retx_wire_bps},
             {"collapse_streak", cc.collapse_streak()}, {"sustainable_bps", cc.sustainable_bps()},
             {"filled_bps", cc.filled_bps()},
             {"delivered_bps", cc.delivered_bps()}, {"util", out.util}, {"queue_ms_p50", queue.p50_ms},
             {"queue_ms_p99", queue.p99_ms}, {"queue_ms_max", queue.max_ms}, {"queue_n", queue.n}});
}

}  // namespace corvane::congestion
