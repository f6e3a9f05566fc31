#include "client/controller/path_health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.hpp"

namespace corvane::path_health {
namespace {

constexpr std::string_view kTarget = "corvane_client::path_health";

// Seconds to µs; a negative or not-a-number value counts as 0, a huge one saturates.
uint64_t seconds_to_us(double s) noexcept {
  if (!(s > 0.0)) return 0;
  const double us = s * 1e6;
  if (us >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(us);
}

uint32_t sat_inc(uint32_t v) noexcept { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

std::string_view state_name(PathHealthState s) noexcept {
  switch (s) {
    case PathHealthState::Active: return "Active";
    case PathHealthState::PotentiallyFailed: return "PotentiallyFailed";
    case PathHealthState::Probing: return "Probing";
    case PathHealthState::Demoted: return "Demoted";
  }
  return "Active";
}

PathHealth::PathHealth(const config::QualityScoringConfig& cfg, std::string iface, uint64_t jitter_buffer_ms,
                       uint64_t now_us)
    : cfg_(cfg),
      iface_(std::move(iface)),
      state_since_us_(now_us),
      jitter_buffer_ms_(jitter_buffer_ms),
      owd_threshold_ms_(cfg.owd_demotion_ratio * double(jitter_buffer_ms)) {}

uint64_t PathHealth::time_in_state(uint64_t now_us) const noexcept {
  return now_us > state_since_us_ ? now_us - state_since_us_ : 0;
}

void PathHealth::enter(PathHealthState s, uint64_t now_us) {
  state_ = s;
  state_since_us_ = now_us;
}

void PathHealth::promote(uint64_t now_us) {
  enter(PathHealthState::Active, now_us);
  degradation_cycles_ = 0;
  probe_good_count_ = 0;
  owd_streak_ = 0;
  demotion_level_ = 0;
}

uint64_t PathHealth::demoted_wait_us() const noexcept {
  const double ladder = DEMOTED_REPROBE_LADDER_S[std::min<uint32_t>(demotion_level_, 3)];
  return std::max(seconds_to_us(cfg_.demoted_min_duration_s), seconds_to_us(ladder));
}

void PathHealth::force_to_demoted(uint64_t now_us, std::string_view reason) {
  if (state_ == PathHealthState::Demoted) return;
  LOG_INFO(kTarget, "force_to_demoted", {{"iface", iface_}, {"reason", reason}});
  enter(PathHealthState::Demoted, now_us);
}

void PathHealth::promote_sole_survivor(uint64_t now_us, double rtt_ms) {
  if (!cfg_.path_health_enabled) return;
  if (rtt_ms > 0.0) {
    if (baseline_valid_) {
      baseline_rtt_ms_ = 0.9 * baseline_rtt_ms_ + 0.1 * rtt_ms;
    } else {
      baseline_rtt_ms_ = rtt_ms;
      baseline_valid_ = true;
    }
  }
  if (state_ == PathHealthState::Active) return;
  LOG_INFO(kTarget, "Sole-survivor guard: force-promoting last viable path to Active",
           {{"iface", iface_}, {"from", log::display(state_name(state_))}});
  promote(now_us);
}

bool PathHealth::evaluate(uint64_t now_us, const EvalInputs& in) {
  // 1. Only something new from the server is a reason to look again.
  uint64_t t = in.last_feedback_us;
  if (in.report_present) t = std::max(t, in.report_received_us);
  if (t <= last_evaluated_us_) return false;
  last_evaluated_us_ = t;

  // 2. A FULL-tier path carries every packet whatever its figures: only its delay moves it.
  double rtt = 0.0, loss = 0.0;
  if (in.tx_mode == config::TxMode::Adaptive) {
    rtt = in.rtt_ms;
    loss = in.suppressed ? 0.0 : in.loss_ratio;
  }
  const double max_score = std::max(in.max_score, 0.0);
  if (!cfg_.path_health_enabled) return true;
  evaluations_ = sat_inc(evaluations_);
  const PathHealthState from = state_;

  // 5. CB3: the server sees this path's packets arrive later than the jitter buffer holds.
  if (cfg_.owd_demotion_ratio > 0.0 && in.owd_ms) {
    const double owd = *in.owd_ms;
    if (owd > owd_threshold_ms_) {
      if (usable(state_)) {
        owd_streak_ = sat_inc(owd_streak_);
        if (in.keep_one || in.keep_usable) {
          // Said once a streak, when the demotion would have come (a kept path is evaluated
          // at every Feedback for as long as its delay stays high).
          if (owd_streak_ == std::max<uint32_t>(cfg_.cb3_demote_consecutive, 1))
            LOG_INFO(kTarget, "CB3 safeguard: keeping path active (last data-carrying path)",
                     {{"iface", iface_}, {"owd_ms", owd}, {"threshold_ms", owd_threshold_ms_}});
        } else if (owd_streak_ >= cfg_.cb3_demote_consecutive) {
          LOG_INFO(kTarget, "CB3: OWD exceeds JB threshold, fast demotion to Probing",
                   {{"iface", iface_}, {"owd_ms", owd}, {"threshold_ms", owd_threshold_ms_}, {"streak", owd_streak_}});
          enter(PathHealthState::Probing, now_us);
          probe_good_count_ = 0;
          return true;
        }
      } else if (state_ == PathHealthState::Probing) {
        probe_good_count_ = 0;
      }
    } else {
      owd_streak_ = 0;
    }
  }

  // 6. The baseline follows the round trip only while the path is healthy.
  if (rtt > 0.0) {
    if (!baseline_valid_) {
      baseline_rtt_ms_ = rtt;
      baseline_valid_ = true;
    } else if (state_ == PathHealthState::Active) {
      baseline_rtt_ms_ = 0.9 * baseline_rtt_ms_ + 0.1 * rtt;
    }
  }

  // 7.
  const double b = baseline_rtt_ms_;
  const bool baseline_counts = baseline_valid_ && b > 0.0;
  // A degradation is the latest Feedback's loss, or the loss over the latest Feedbacks that
  // together counted enough packets: most Feedbacks of a path that carries a few dozen
  // packets a second count no loss on a link that loses a fifth, and each of them reset the
  // count, so such a path never degraded.
  const bool loss_counts = in.tx_mode == config::TxMode::Adaptive && !in.suppressed;
  const sender::LossWindow::Figure& window = in.loss_window;
  const bool window_lossy = loss_counts && window.measured() && window.lost >= DEGRADATION_MIN_LOST &&
                            window.ratio() > cfg_.demotion_loss_threshold;
  const bool loss_triggered = loss > cfg_.demotion_loss_threshold || window_lossy;
  const bool rtt_triggered = baseline_counts && rtt > b * cfg_.rtt_demotion_multiplier;
  const bool above_promotion =
      loss > cfg_.promotion_loss_threshold || (baseline_counts && rtt > b * cfg_.rtt_promotion_multiplier);
  const bool good = !above_promotion;
  const bool score_low = max_score > 0.0 && cfg_.relative_quality_threshold * max_score > in.score;

  // 8.
  const uint64_t in_state = time_in_state(now_us);
  switch (state_) {
    case PathHealthState::Active: {
      const bool score_triggered = baseline_valid_ && evaluations_ >= SCORE_WARMUP_EVALUATIONS &&
                                   cfg_.relative_quality_threshold < 1.0 && score_low && above_promotion;
      if (loss_triggered || rtt_triggered || score_triggered) {
        degradation_cycles_ = sat_inc(degradation_cycles_);
        LOG_DEBUG(kTarget, "Degradation cycle",
                  {{"iface", iface_}, {"cycle", degradation_cycles_}, {"loss_triggered", loss_triggered},
                   {"rtt_triggered", rtt_triggered}, {"score_triggered", score_triggered}});
      } else {
        degradation_cycles_ = 0;
      }
      if (degradation_cycles_ >= cfg_.pf_timeout_cycles) enter(PathHealthState::PotentiallyFailed, now_us);
      break;
    }
    case PathHealthState::PotentiallyFailed: {
      // Back to Active only on a clean loss measured on enough data: a path that lost its share
      // at the degradation carries fillers, which the server does not count, and a Feedback's
      // 0 % of nothing was promoting it a fifth of a second after it got here.
      const bool clean =
          !loss_counts || (window.measured() && !(window.ratio() > cfg_.promotion_loss_threshold));
      const bool healthy = good && clean && (max_score <= 0.0 || cfg_.relative_quality_threshold >= 1.0 ||
                                    in.score >= cfg_.relative_quality_threshold * max_score);
      if (healthy) {
        promote(now_us);
      } else if (!in.keep_usable && ((score_low && above_promotion) || in_state > PF_MAX_DWELL_US)) {
        enter(PathHealthState::Probing, now_us);
        probe_good_count_ = 0;
      }
      break;
    }
    case PathHealthState::Probing: {
      if (in_state < PROBING_MIN_DWELL_US) break;
      probe_good_count_ = good ? sat_inc(probe_good_count_) : 0;
      if (probe_good_count_ >= cfg_.probing_good_count) {
        promote(now_us);
      } else if (probe_good_count_ == 0 && in_state > PROBING_MAX_DWELL_US) {
        enter(PathHealthState::Demoted, now_us);
      }
      break;
    }
    case PathHealthState::Demoted: {
      if (in_state >= demoted_wait_us()) {
        demotion_level_ = std::min<uint32_t>(demotion_level_ + 1, 3);
        enter(PathHealthState::Probing, now_us);
        probe_good_count_ = 0;
      }
      break;
    }
  }

  // 9.
  if (state_ != from)
    LOG_INFO(kTarget, "Path health state transition",
             {{"iface", iface_}, {"from", log::display(state_name(from))}, {"to", log::display(state_name(state_))},
              {"rtt_ms", rtt}, {"loss_ratio", loss}, {"window_loss_ratio", window.ratio()},
              {"window_lost", window.lost}, {"baseline_rtt", baseline_rtt_ms_}});
  return true;
}

std::optional<double> owd_sample(bool report_present, uint64_t received_us, double avg_latency_ms, uint64_t now_us,
                                 uint64_t staleness_us) noexcept {
  if (!report_present) return std::nullopt;
  const uint64_t age = now_us > received_us ? now_us - received_us : 0;
  if (staleness_us != 0 && age >= staleness_us) return std::nullopt;
  return avg_latency_ms;
}

std::optional<size_t> keep_one_path(std::span<const KeepOneCandidate> paths, double ratio,
                                    uint64_t jitter_buffer_ms) noexcept {
  const double threshold = ratio * double(jitter_buffer_ms);
  std::optional<size_t> best;
  for (size_t i = 0; i < paths.size(); ++i) {
    const KeepOneCandidate& p = paths[i];
    if (!usable(p.state) || !p.report_present) continue;
    if (!(p.avg_latency_ms > threshold)) return std::nullopt;  // one path still fits the buffer
    if (!best || p.avg_latency_ms < paths[*best].avg_latency_ms) best = i;
  }
  return best;
}

std::vector<bool> keep_in_use(std::span<const KeepEnoughCandidate> paths, double need_bps) {
  std::vector<bool> keep(paths.size(), false);
  if (!(need_bps > 0.0)) return keep;
  double total = 0.0;
  for (const KeepEnoughCandidate& p : paths)
    if (usable(p.state)) total += p.capacity_bps;
  for (size_t i = 0; i < paths.size(); ++i)
    keep[i] = usable(paths[i].state) && total - paths[i].capacity_bps < need_bps;
  return keep;
}

bool keep_enough(std::span<const KeepEnoughCandidate> paths, double ratio, uint64_t jitter_buffer_ms,
                 double need_bps) noexcept {
  if (!(need_bps > 0.0)) return false;
  const double threshold = ratio * double(jitter_buffer_ms);
  double clear = 0.0;
  for (const KeepEnoughCandidate& p : paths)
    if (usable(p.state) && !(p.owd_ms && *p.owd_ms > threshold)) clear += p.capacity_bps;
  return clear < need_bps;
}

}  // namespace corvane::path_health
