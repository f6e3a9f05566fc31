// Path supervision and health in the dispatch loop's pass: quality refresh, wire liveness,
// the health machine, sole-path interleaving, probe grants, handshake and feedback watchdogs,
// keepalive and health-probe fillers. The decisions come from the pure components; this
// file reads the paths' shared cells, logs and acts.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "client/controller/controller.hpp"
#include "client/controller/summaries.hpp"
#include "client/telemetry/session_lines.hpp"
#include "common/log.hpp"
#include "common/quality/quality.hpp"

namespace corvane::controller {
namespace {

constexpr std::string_view kTarget = "corvane_client::controller";
constexpr std::string_view kDemoteTrace = "demote_trace";
// The log says the FEC is back to its full share once the scale has stayed full this long
// (the scale itself follows every pass). The capacity figures move with every Feedback,
// every 200 ms by default, so near the stream's need the scale flips back and forth: 5 s
// is some 25 Feedbacks, long enough that a line stands for a real change, short enough
// that the operator reads it within seconds of the paths having room again.
constexpr uint64_t kFecFullAgainUs = 5'000'000;

bool confirmed(const PathEntry& e) { return e.handle.handshake_confirmed && e.handle.handshake_confirmed->load(); }
uint64_t last_feedback(const PathEntry& e) { return e.handle.last_reply_us ? e.handle.last_reply_us->load() : 0; }
bool cellular(config::InterfaceType t) {
  return t == config::InterfaceType::Cellular4G || t == config::InterfaceType::Cellular5G;
}

}  // namespace

health_fillers::CostFilter Controller::cost_filter() const noexcept {
  return {cost_router_.enabled(), cost_router_.dispatch_frontier()};
}

bool Controller::sendable(const PathEntry& e) const {
  return confirmed(e) && !cost_filter().filtered(e.cost_tier) &&
         (e.tx_mode == config::TxMode::Full || path_health::usable(e.health));
}

// ---- quality --------------------------------------------------------------------------------

void Controller::refresh_path_quality(uint64_t now_us) {
  const double jb = double(ctx_.cfg.jitter_buffer_ms);
  const double exponent = ctx_.cfg.quality_scoring.loss_penalty_exponent;
  max_quality_score_ = 0.0;
  // Past the input's first seconds (nearly every pass) nothing is gathered for the ramp.
  const double weight = capacity::quality_weight(input_rate_.running_us(now_us));
  std::vector<QualityAtStart> at_start;
  for (auto& [name, e] : paths_) {
    uint8_t sid = 0;
    uint64_t sustainable_bps = 0;
    if (e.handle.stats) {
      // Only the figures the pass reads, in one short holding of the lock the path's threads
      // write under: a whole snapshot would copy the path's texts on every pass.
      uint64_t stats_rate_bps = 0;
      uint32_t jitter_us = 0;
      e.handle.stats->update([&](const sender::PathStats& s) {
        e.rtt_ms = s.srtt_ms;
        e.loss_ratio = s.loss;
        e.loss_window = {.counted = s.window_counted, .lost = s.window_lost};
        jitter_us = s.jitter_us;
        stats_rate_bps = s.pacing_rate_bps;
        sustainable_bps = s.sustainable_bps;
        e.fec_wanted_pct = s.fec_redundancy_pct;
        e.fec_floor_pct = s.fec_floor_pct;
        sid = s.sender_id;
      });
      e.jitter_ms = double(jitter_us) / 1000.0;
      // The shared pacing cell holds the same rate as the statistics, and holds it from the
      // path's start (the statistics carry it only after the first burst).
      e.pacing_rate_bps = e.handle.pacing_bps ? e.handle.pacing_bps->load() : stats_rate_bps;
      if (const auto r = reports_->get(sid)) {
        e.report_present = true;
        e.report = *r;
        if (e.report.congestion_level >= 4) e.report.congestion_level = 0;
        e.avg_latency_ms = r->avg_latency_ms;
        e.report_received_us = r->updated_us;
      }
    }
    const double bw = double(e.pacing_rate_bps);
    if (ctx_.scoring == config::ScoringMethod::CongestionReactive && e.report_present) {
      e.quality_score = quality::congestion_reactive_score(
          {e.report.congestion_level, e.report.owd_gradient, e.report.latency_ratio, e.report.delivery_rate});
    } else {
      e.quality_score = quality::multiplicative_score(e.rtt_ms, e.jitter_ms, e.loss_ratio, bw, jb, exponent);
    }
    // The shares follow what a path has carried: a rate it was never filled to is no
    // measure of what it carries.
    const double bandwidth = double(capacity::path_bandwidth_bps(e.pacing_rate_bps, sustainable_bps));
    e.capacity_bps = capacity::loadable_bps(e.pacing_rate_bps, sustainable_bps);
    e.usable_bps = quality::usable_bps(e.rtt_ms, e.jitter_ms, e.loss_ratio, bandwidth, jb, exponent);
    if (weight < 1.0)
      at_start.push_back(
          {&e, bandwidth, quality::multiplicative_factor(e.rtt_ms, e.jitter_ms, e.loss_ratio, bandwidth, jb, exponent)});
    // The largest score of the pass; a score that is not a number is passed over.
    if (!std::isnan(e.quality_score) && e.quality_score > max_quality_score_) max_quality_score_ = e.quality_score;
  }
  if (weight < 1.0) weigh_quality_in_at_start(weight, at_start);
  fit_stream_to_paths(now_us);
}

void Controller::weigh_quality_in_at_start(double weight, std::span<const QualityAtStart> paths) {
  // Only among the paths the shares are drawn from (the others keep their own figures), and
  // with cost routing within each tier: a mean across tiers would lower the cheap tier's
  // value and open the dear one to the stream at every start.
  struct Group {
    std::vector<const QualityAtStart*> paths;
    std::vector<double> factors;
  };
  std::map<uint64_t, Group> groups;
  for (const QualityAtStart& p : paths) {
    if (p.path->tx_mode != config::TxMode::Adaptive || !sendable(*p.path)) continue;
    Group& g = groups[dispatch_settings_.cost_routing ? p.path->cost_tier : 0];
    g.paths.push_back(&p);
    g.factors.push_back(p.factor);
  }
  for (auto& [tier, g] : groups) {
    capacity::weigh_quality_in(g.factors, weight);
    for (size_t i = 0; i < g.paths.size(); ++i)
      g.paths[i]->path->usable_bps = std::max(g.paths[i]->bandwidth_bps * g.factors[i], 0.0);
  }
}

uint64_t Controller::stream_bps(uint64_t now_us) const noexcept {
  const uint64_t target = ctx_.cfg.target_bitrate_bps;
  const uint64_t steered = module_bitrate_.last_bitrate_bps();
  const uint64_t aim = ctx_.module && steered != 0 ? std::min(target, steered) : target;
  // A source below the target (a 1 Mbit/s camera under a 4 Mbit/s target) would otherwise
  // look like a stream the paths cannot carry: its FEC scaled away, every path kept in use,
  // the delay breakers stood down and probes granted for ever. Before the input brings
  // anything there is nothing to carry.
  return std::min(aim, input_rate_.bps(now_us));
}

void Controller::fit_stream_to_paths(uint64_t now_us) {
  std::vector<capacity::PathLoad> loads;
  loads.reserve(paths_.size());
  for (const auto& [name, e] : paths_) {
    if (e.tx_mode != config::TxMode::Adaptive || !confirmed(e) || !path_health::usable(e.health) || cost_filtered(e))
      continue;
    loads.push_back({e.capacity_bps, e.usable_bps, double(e.fec_wanted_pct) / 100.0, double(e.fec_floor_pct) / 100.0});
  }
  // The paths' figures count packets: the stream's rate is compared in the same units.
  fit_ = capacity::fit_stream(loads, stream_units_.to_units(double(stream_bps(now_us))));
  const uint32_t scale = fit_.fec_scale_permille;
  fec_scale_->store(scale);
  for (auto& [name, e] : paths_) {
    const double floor = double(std::min(e.fec_floor_pct, e.fec_wanted_pct)) / 100.0;
    e.fec_share = floor + (double(e.fec_wanted_pct) / 100.0 - floor) * double(scale) / double(capacity::kFullScalePermille);
  }
  // The adaptive shares weigh each path's usable rate against the stream's. A stream of
  // nothing yet (the first chunk after the input was idle) fits any path: the shares then
  // follow the usable rates, rather than all falling to 0 and the chunk to the first path.
  dispatch_settings_.stream_bps = std::max<uint64_t>(uint64_t(fit_.stream_bps), 1);
  dispatch_settings_.stream_need_bps = fit_.effective_need_bps();

  // Said once when the FEC starts to give way, and once when it has had its full share
  // back for a while (the capacity figures move with every Feedback).
  if (scale < capacity::kFullScalePermille) {
    fec_full_since_us_ = 0;
    if (fec_yielding_) return;
    fec_yielding_ = true;
    LOG_INFO(kTarget, "FEC lowered: the paths cannot carry the stream with its FEC",
             {{"capacity_bps", summaries::whole_bps(fit_.capacity_bps)},
              {"stream_bps", summaries::whole_bps(fit_.stream_bps)},
              {"fec_share_pct", fit_.fec_share * 100.0},
              {"fec_scale_pct", double(scale) / 10.0}});
  } else if (fec_yielding_) {
    if (fec_full_since_us_ == 0) fec_full_since_us_ = std::max<uint64_t>(now_us, 1);
    if (now_us - std::min(now_us, fec_full_since_us_) < kFecFullAgainUs) return;
    fec_yielding_ = false;
    LOG_INFO(kTarget, "FEC back to its full share: the paths carry the stream with it",
             {{"capacity_bps", summaries::whole_bps(fit_.capacity_bps)},
              {"stream_bps", summaries::whole_bps(fit_.stream_bps)}});
  }
}

// ---- wire liveness and health ---------------------------------------------------------------

void Controller::walk_path_health(uint64_t now_us) {
  const auto& q = ctx_.cfg.quality_scoring;
  const uint64_t jb = ctx_.cfg.jitter_buffer_ms;
  // The CB3 keep-one path, then the sole feedback-fresh survivor, before any path moves.
  std::optional<std::string> keep_one;
  bool keep_all = false;
  // Paths in use that the others cannot do without. Unconfirmed paths carry nothing, nor do
  // paths the server no longer answers on (a link that drops everything shows only as
  // silence): neither counts for the others.
  const std::vector<dispatch::PathView> views = path_views(now_us);
  std::vector<path_health::KeepEnoughCandidate> in_use;
  size_t at = 0;
  for (const auto& [name, e] : paths_) {
    const bool carries = confirmed(e) && !views[at++].silent;
    in_use.push_back({carries ? e.health : dispatch::PathHealthState::Demoted,
                      path_health::owd_sample(e.report_present, e.report_received_us, e.avg_latency_ms, now_us,
                                              dispatch_settings_.staleness_us),
                      e.capacity_bps});
  }
  const std::vector<bool> keep_usable = path_health::keep_in_use(in_use, fit_.effective_need_bps());
  if (q.cb3_keep_one_active && q.owd_demotion_ratio > 0.0) {
    std::vector<path_health::KeepOneCandidate> cands;
    std::vector<const std::string*> names;
    for (const auto& [name, e] : paths_) {
      cands.push_back({e.health, e.report_present, e.avg_latency_ms});
      names.push_back(&name);
    }
    if (const auto i = path_health::keep_one_path(cands, q.owd_demotion_ratio, jb)) keep_one = *names[*i];
    keep_all = path_health::keep_enough(in_use, q.owd_demotion_ratio, jb, fit_.effective_need_bps());
  }
  const std::optional<std::string> survivor = sole_feedback_fresh_survivor(now_us);
  const bool suppressed = suppressed_->load();

  size_t index = 0;
  for (auto& [name, e] : paths_) {
    const bool keep_this = keep_usable[index++];
    const dispatch::PathHealthState before = e.health_machine.state();
    const bool is_survivor = survivor && *survivor == name;

    // Wire liveness.
    wire_liveness::LivenessInputs in;
    in.fatal_send_errors = e.handle.fatal_send_errors ? e.handle.fatal_send_errors->load() : 0;
    const auto lc = liveness_counts_.find(name);
    in.dispatched = lc == liveness_counts_.end() ? 0 : lc->second;
    in.is_sole_survivor = is_survivor;
    const wire_liveness::LivenessDecision d = e.liveness.check(now_us, in, [&] {
      wire_liveness::ServerReceive r;
      if (e.handle.stats) {
        const sender::PathStats s = e.handle.stats->snapshot();
        r.latest = s.recv_rate_pps;
        r.peak = s.peak_recv_rate_pps;
      }
      return r;
    });
    if (d.demote_send_errors) {
      e.health_machine.force_to_demoted(now_us, "send_errno_fatal");
      log_session(session_log::liveness_fatal_errors(e.info.friendly_name, d.fatal_delta));
      LOG_INFO(kDemoteTrace, "demote_fired",
               {{"iface", name}, {"friendly", e.info.friendly_name}, {"reason", "send_errno_fatal"},
                {"fatal_delta", d.fatal_delta}});
    }
    if (d.demote_zero_recv) {
      e.health_machine.force_to_demoted(now_us, "wire_dispatch_active_but_server_recv_zero");
      log_session(session_log::liveness_server_silent(e.info.friendly_name));
      LOG_INFO(kDemoteTrace, "demote_fired",
               {{"iface", name}, {"friendly", e.info.friendly_name}, {"reason", "wire_liveness"}});
    }

    // The health step.
    const std::optional<double> owd = path_health::owd_sample(e.report_present, e.report_received_us,
                                                              e.avg_latency_ms, now_us, dispatch_settings_.staleness_us);
    if (is_survivor) {
      e.health_machine.promote_sole_survivor(now_us, e.rtt_ms);
    } else {
      path_health::EvalInputs ev;
      const uint64_t fb = last_feedback(e);
      ev.last_feedback_us = int64_t(fb) > 0 ? fb : 0;
      ev.report_present = e.report_present;
      ev.report_received_us = e.report_received_us;
      ev.owd_ms = owd;
      ev.tx_mode = e.tx_mode;
      ev.rtt_ms = e.rtt_ms;
      ev.loss_ratio = e.loss_ratio;
      ev.loss_window = e.loss_window;
      ev.suppressed = suppressed;
      ev.score = e.quality_score;
      ev.max_score = max_quality_score_;
      ev.keep_one = keep_all || (keep_one && *keep_one == name);
      ev.keep_usable = keep_this;
      e.health_machine.evaluate(now_us, ev);
    }
    e.health = e.health_machine.state();
    if (e.health != before)
      log_session(session_log::path_state_change(e.info.friendly_name, path_health::state_name(before),
                                                 path_health::state_name(e.health), e.rtt_ms, e.loss_ratio,
                                                 owd.value_or(0.0)));
  }
}

// ---- sole-path interleaving -----------------------------------------------------------------

void Controller::update_interleaver_engagement(uint64_t now_us) {
  size_t count = 0;
  for (const auto& [name, e] : paths_) count += sendable(e) ? 1 : 0;
  const bool engage = interleaver_dwell_.update(now_us, count);
  for (auto& [name, e] : paths_) {
    if (!e.handle.interleaver_engage) continue;
    e.handle.interleaver_engage->store(engage && sendable(e) && e.handle.interleaver_depth >= 2);
  }
}

// ---- bandwidth-probe grants -----------------------------------------------------------------

void Controller::tick_probe_scheduler(uint64_t now_us) {
  // Cellular paths that are not settled: while one of them is, no other cellular path probes.
  std::vector<std::string> cellular_unsettled;
  for (const auto& [name, e] : paths_) {
    if (cellular(e.info.itype) &&
        (e.health == dispatch::PathHealthState::PotentiallyFailed || e.health == dispatch::PathHealthState::Probing))
      cellular_unsettled.push_back(name);
  }
  const bool suppressed = suppressed_->load();
  const bool stream_needs_capacity = fit_.wants_more_capacity();
  probe_scheduler_.tick(now_us, [&](const std::string& name) {
    const auto it = paths_.find(name);
    if (it == paths_.end()) return false;
    const PathEntry& e = it->second;
    if (!stream_needs_capacity || !confirmed(e) || !path_health::usable(e.health) || suppressed) return false;
    // A tier the cost router keeps closed carries none of the stream: what a probe found
    // there the stream could not use, and its fill would go over the dearer link.
    if (cost_filtered(e)) return false;
    if (cellular(e.info.itype))
      for (const std::string& other : cellular_unsettled)
        if (other != name) return false;
    return true;
  });
}

// ---- handshake supervision and the feedback watchdog ----------------------------------------

void Controller::arm_handshake_backoff(const PathEntry& e, uint64_t now_us) {
  const supervision::HandshakeBackoff b =
      supervision::arm_backoff(handshake_backoff_, e.info.path_id, now_us, ctx_.cfg.handshake_backoff_base_s,
                               ctx_.cfg.handshake_backoff_max_s);
  const uint64_t backoff_s = supervision::backoff_seconds(b.consecutive, ctx_.cfg.handshake_backoff_base_s,
                                                          ctx_.cfg.handshake_backoff_max_s);
  LOG_WARN(kTarget, "handshake backoff armed",
           {{"path_id", e.info.path_id}, {"mac", e.info.mac}, {"consecutive", b.consecutive}, {"backoff_s", backoff_s}});
  log_session(session_log::iface_backoff_armed(e.info.friendly_name, b.consecutive, backoff_s));
}

void Controller::supervise_handshakes(uint64_t now_us) {
  std::vector<std::string> timed_out;
  for (const auto& [name, e] : paths_)
    if (!confirmed(e) && supervision::handshake_timed_out(e.handshake_start_us, now_us, ctx_.cfg.handshake_timeout_s))
      timed_out.push_back(name);
  for (const std::string& name : timed_out) {
    LOG_WARN(kTarget, "Handshake not confirmed, removing interface",
             {{"name", name}, {"timeout_s", ctx_.cfg.handshake_timeout_s}});
    remove_and_readd(name, RemovalReason::HandshakeTimeout, now_us);
  }
}

void Controller::check_feedback_timeouts(uint64_t now_us) {
  std::vector<std::string> dead;
  for (const auto& [name, e] : paths_)
    if (confirmed(e) && supervision::feedback_dead(last_feedback(e), now_us)) dead.push_back(name);
  for (const std::string& name : dead) {
    LOG_WARN(kTarget, "No server feedback for 5s, removing dead interface", {{"name", name}});
    remove_and_readd(name, RemovalReason::FeedbackTimeout, now_us);
  }
}

bool Controller::backoff_refuses(const std::string& path_id, uint64_t now_us) const {
  if (!ctx_.cfg.handshake_backoff_enabled) return false;
  const auto it = handshake_backoff_.find(path_id);
  if (it == handshake_backoff_.end() || it->second.deadline_us <= now_us) return false;
  return std::any_of(paths_.begin(), paths_.end(), [](const auto& kv) { return confirmed(kv.second); });
}

void Controller::remove_and_readd(const std::string& name, RemovalReason reason, uint64_t now_us) {
  const InterfaceInfo info = paths_.at(name).info;
  remove_path(name, reason, now_us);
  // The server may only have lost its record of the path (it restarted), or have been away
  // while the path handshook: a new path handshakes at once, not after the interface
  // monitor's next cycle seconds later (the monitor, told by remove_path, offers it too).
  if (!backoff_refuses(info.path_id, now_us)) handle_event(interface_monitor::Discovered{info}, now_us);
}

void Controller::clear_handshake_backoffs() {
  if (!ctx_.cfg.handshake_backoff_enabled || handshake_backoff_.empty()) return;
  for (const auto& [name, e] : paths_) {
    if (!confirmed(e)) continue;
    if (handshake_backoff_.erase(e.info.path_id) == 0) continue;
    LOG_INFO(kTarget, "handshake backoff cleared (handshake ok)", {{"path_id", e.info.path_id}, {"mac", e.info.mac}});
    log_session(session_log::iface_backoff_cleared(e.info.friendly_name));
  }
}

// ---- fillers --------------------------------------------------------------------------------

void Controller::send_keepalives(uint64_t now_us) {
  if (now_us - std::min(now_us, keepalive_at_us_) < keepalive_interval_us_) return;
  keepalive_at_us_ = now_us;
  const health_fillers::CostFilter cost = cost_filter();
  for (auto& [name, e] : paths_) {
    if (!health_fillers::wants_keepalive({confirmed(e), e.health, e.cost_tier}, cost)) continue;
    if (e.handle.packet_tx) (void)e.handle.packet_tx->try_send(health_fillers::filler_packet(now_us));
  }
}

void Controller::send_probe_packets(uint64_t now_us) {
  if (now_us - std::min(now_us, probe_packets_at_us_) < probe_interval_us_) return;
  for (auto& [name, e] : paths_) {
    if (!health_fillers::wants_probe({confirmed(e), e.health, e.cost_tier}) || !e.handle.packet_tx) continue;
    if (e.handle.packet_tx->try_send(health_fillers::filler_packet(now_us)) == channel::SendStatus::Ok)
      log_session(session_log::probe_sent(name, e.info.friendly_name));
  }
  probe_packets_at_us_ = now_us;
}

}  // namespace corvane::controller
