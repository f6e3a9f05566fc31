// The dispatch loop: its passes, the interface events, adding and removing paths, packet
// dispatch and the session end.
#include <algorithm>
#include "common/saturating.hpp"
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <fmt/format.h>

#include "client/controller/controller.hpp"
#include "client/controller/loop_deadline.hpp"
#include "client/path/sender.hpp"
#include "client/telemetry/session_lines.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"

namespace corvane::controller {
namespace {

constexpr std::string_view kTarget = "corvane_client::controller";

std::string_view tx_mode_name(config::TxMode m) { return m == config::TxMode::Full ? "Full" : "Adaptive"; }

dispatch::SendOutcome to_outcome(channel::SendStatus s) {
  switch (s) {
    case channel::SendStatus::Ok: return dispatch::SendOutcome::Ok;
    case channel::SendStatus::Full:
    case channel::SendStatus::Timeout: return dispatch::SendOutcome::Full;
    case channel::SendStatus::Disconnected: return dispatch::SendOutcome::Disconnected;
  }
  return dispatch::SendOutcome::Disconnected;
}

// 3 x the jitter buffer, in µs, saturating.
uint64_t history_horizon_us(uint64_t jitter_buffer_ms) {
  const uint64_t jb_us = dispatch::staleness_bound_us(jitter_buffer_ms);
  return jb_us > std::numeric_limits<uint64_t>::max() / 3 ? std::numeric_limits<uint64_t>::max() : 3 * jb_us;
}

}  // namespace

PathOps real_path_ops() {
  return PathOps{[](sender::PathParams p) { return sender::start_path(std::move(p)); },
                 [](sender::SenderHandle& h) { sender::stop_path(h); }};
}

Controller::Controller(DispatchContext ctx, PathOps ops, uint64_t now_us)
    : ctx_(std::move(ctx)),
      ops_(std::move(ops)),
      suppressed_(std::make_shared<std::atomic<bool>>(false)),
      path_change_us_(now_us),
      grace_us_(dispatch::staleness_bound_us(ctx_.cfg.congestion.redistribution_grace_ms)),
      reports_(std::make_shared<sender::CongestionStateMap>()),
      aead_counters_(std::make_shared<sender::AeadCounters>()),
      probe_scheduler_(ctx_.cfg.probe_bw_enabled(), ctx_.cfg.congestion.probe_bw_rest_s,
                       ctx_.cfg.congestion.probe_bw_duration_s, now_us),
      interleaver_dwell_(uint64_t(ctx_.cfg.interleaver_engage_dwell_ms) * 1000),
      keepalive_at_us_(now_us),
      keepalive_interval_us_(health_fillers::keepalive_interval_us(ctx_.cfg.quality_scoring.probe_keepalive_pps)),
      probe_packets_at_us_(now_us),
      probe_interval_us_(health_fillers::probe_interval_us(ctx_.cfg.quality_scoring.probing_rate_hz)),
      history_(history_horizon_us(ctx_.cfg.jitter_buffer_ms)),
      retx_(ctx_.cfg.quality_scoring.retx_budget_per_tick),
      cost_router_(ctx_.cfg.cost_sensitive),
      metrics_refresh_at_us_(now_us),
      interface_summary_at_us_(now_us),
      dispatch_summary_at_us_(now_us),
      history_prune_at_us_(now_us),
      session_start_us_(now_us) {
  auto [rtx, rrx] = channel::bounded<uint32_t>(sender::kRetransmitChannelCapacity);
  retransmit_tx_ = std::move(rtx);
  retransmit_rx_ = std::move(rrx);
  auto [ptx, prx] = channel::bounded<sender::CrossPathRepair>(kCrossPathRepairChannelCapacity);
  repair_tx_ = std::move(ptx);
  repair_rx_ = std::move(prx);
  // Everything the pass serves rings the one wait between passes.
  ctx_.input_rx.wake_on_send(waker_);
  ctx_.iface_rx.wake_on_send(waker_);
  retransmit_rx_.wake_on_send(waker_);
  repair_rx_.wake_on_send(waker_);
  if (ctx_.module) ctx_.module->events().wake_on_send(waker_);
  const auto& q = ctx_.cfg.quality_scoring;
  dispatch_settings_.cb1_threshold_ms = dispatch::cb1_threshold_ms(q.owd_circuit_breaker_ratio, ctx_.cfg.jitter_buffer_ms);
  dispatch_settings_.staleness_us = dispatch::staleness_bound_us(q.owd_staleness_timeout_ms);
  if (ctx_.cfg.jitter_buffer_ms != 0) dispatch_settings_.delay_spread_ms = double(ctx_.cfg.jitter_buffer_ms);
  dispatch_settings_.min_primary_quality = ctx_.cfg.cost_sensitive.min_primary_quality;
  // The frontier follows the cost router (route_by_cost).
  dispatch_settings_.cost_routing = ctx_.cfg.cost_sensitive.enabled;
  dispatch_settings_.stream_bps = ctx_.cfg.target_bitrate_bps;  // in units once packets are seen
  std::random_device rd;
  rng_state_ = (uint64_t(rd()) << 32) ^ rd();
  quic_retry_at_us_ = now_us;
}

Controller::~Controller() {
  for (auto& [name, e] : paths_) {
    if (e.handle.tx_thread || e.handle.rx_thread) stop_and_retire(e.handle);
  }
}

void Controller::seed_random(uint64_t seed) { rng_state_ = seed; }

uint64_t Controller::next_random() {
  // SplitMix64 over a state seeded from the system's random source.
  uint64_t z = (rng_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void Controller::log_session(const std::string& line) const {
  if (ctx_.session_log) ctx_.session_log->write_line(line);
}

void Controller::mark_path_change(uint64_t now_us) {
  suppressed_->store(true);
  path_change_us_ = now_us;
}

void Controller::offer_again(const std::string& name) {
  if (ctx_.offer_again) (void)ctx_.offer_again->try_send(name);
}

// ---- the loop --------------------------------------------------------------------------

namespace {

// The steady-clock instant of a now_us() instant (both read CLOCK_MONOTONIC); an hour at
// most ahead, which no duty is.
std::chrono::steady_clock::time_point steady_instant(uint64_t until_us) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t n = now_us();
  return now + std::chrono::microseconds(std::min<uint64_t>(until_us - std::min(until_us, n), 3'600'000'000ULL));
}

}  // namespace

void Controller::dispatch_loop() {
  // Input that arrived a pass or more into a wait: dispatched after the next pass's duties.
  std::optional<TxPacket> held;
  for (;;) {
    uint64_t now = now_us();
    drain_interface_events(now);
    if (ctx_.quic) {
      poll_quic_connects(now_us());
      retry_quic_connects(now_us());
    }
    now = now_us();
    refresh_path_quality(now);
    expire_redistribution_grace(now);
    now = now_us();
    walk_path_health(now);
    update_interleaver_engagement(now);
    tick_probe_scheduler(now);
    now = now_us();
    supervise_handshakes(now);
    check_feedback_timeouts(now_us());
    clear_handshake_backoffs();
    route_by_cost(now_us());
    const PathWalk walk = walk_paths();
    update_input_gate(walk);
    run_module_duty(walk);
    resend_from_quiet_paths(now_us());
    serve_retransmit_requests(now_us());
    relay_cross_path_repairs(now_us());
    now = now_us();
    if (now - std::min(now, history_prune_at_us_) >= HISTORY_PRUNE_INTERVAL_US) prune_packet_history(now);
    send_keepalives(now_us());
    send_probe_packets(now_us());

    channel::RecvResult<TxPacket> r{channel::RecvStatus::Ok, std::exchange(held, std::nullopt)};
    if (!r.value) {
      const uint64_t duties_us = now_us();
      const uint64_t until = loop_deadline::wait_until_us(duties_us, next_duty_due_us(duties_us), work_left());
      r = ctx_.input_rx.recv_until(steady_instant(until));
      if (r && loop_deadline::hold_input(duties_us, now_us())) {
        held = std::move(r.value);
        r = {channel::RecvStatus::Woken, std::nullopt};
      }
    }
    if (r.status == channel::RecvStatus::Disconnected) {
      serve_retransmission_tail();
      end_session(now_us());
      return;
    }
    if (r) {
      dispatch_packet(*r, now_us());
      if (dispatch::wake_paths_now(ctx_.input_rx.len(), ++quiet_copies_)) wake_paths();
    }
    now = now_us();
    refresh_metrics(now);
    log_interface_summary(now);
    log_dispatch_summary(now);
  }
}

std::optional<uint64_t> Controller::next_duty_due_us(uint64_t now_us) const {
  using loop_deadline::after;
  using loop_deadline::earliest;
  std::optional<uint64_t> due;
  if (ctx_.quic && !quic_retry_pending_.empty()) due = earliest(due, after(quic_retry_at_us_, QUIC_RETRY_INTERVAL_US));
  if (suppressed_->load()) due = earliest(due, after(path_change_us_, grace_us_));
  for (const auto& [name, e] : paths_) {
    due = earliest(due, e.liveness.next_sample_us());
    const bool is_confirmed = e.handle.handshake_confirmed && e.handle.handshake_confirmed->load();
    const uint64_t last = e.handle.last_reply_us ? e.handle.last_reply_us->load() : 0;
    if (!is_confirmed) {
      due = earliest(due, supervision::handshake_deadline_us(e.handshake_start_us, ctx_.cfg.handshake_timeout_s));
      continue;
    }
    due = earliest(due, supervision::feedback_deadline_us(last));
    // When its answers would become overdue (looked at by resend_from_quiet_paths).
    const uint64_t answered = e.handle.last_answer_us ? e.handle.last_answer_us->load() : 0;
    if (answered != 0) {
      const uint64_t quiet_at = after(answered, dispatch::quiet_bound_us(e.rtt_ms, ctx_.cfg.congestion.rtt_ping_interval_ms * 1000));
      if (quiet_at > now_us) due = earliest(due, quiet_at);
    }
    // The sole-survivor guard changes when a path's replies stop counting as fresh.
    if (last != 0 && after(last, FEEDBACK_FRESH_US) > now_us) due = earliest(due, after(last, FEEDBACK_FRESH_US));
  }
  if (repair_relayed_us_ && now_us < after(*repair_relayed_us_, REPAIR_LOOK_WINDOW_US))
    due = earliest(due, after(now_us, REPAIR_LOOK_US));
  due = earliest(due, interleaver_dwell_.due_us());
  due = earliest(due, probe_scheduler_.next_due_us());
  due = earliest(due, cost_router_.next_due_us());
  due = earliest(due, after(history_prune_at_us_, HISTORY_PRUNE_INTERVAL_US));
  due = earliest(due, after(keepalive_at_us_, keepalive_interval_us_));
  due = earliest(due, after(probe_packets_at_us_, probe_interval_us_));
  // Without a metrics feed the refresh changes nothing but its own timer.
  if (ctx_.metrics) due = earliest(due, after(metrics_refresh_at_us_, METRICS_PUBLISH_INTERVAL_US));
  due = earliest(due, after(interface_summary_at_us_, INTERFACE_SUMMARY_INTERVAL_S * 1'000'000));
  due = earliest(due, after(dispatch_summary_at_us_, DISPATCH_SUMMARY_INTERVAL_S * 1'000'000));
  return due;
}

bool Controller::work_left() const {
  return !quic_connects_.empty() || waited_request_.has_value() || retx_.has_carried_request() ||
         !suspect_resends_.empty();
}

void Controller::drain_interface_events(uint64_t now_us) {
  for (;;) {
    auto r = ctx_.iface_rx.try_recv();
    if (!r) return;  // empty or closed: the loop goes on with the paths it has
    handle_event(std::move(*r), now_us);
  }
}

void Controller::handle_event(InterfaceEvent ev, uint64_t now_us) {
  using namespace interface_monitor;
  const InterfaceInfo* info = nullptr;
  if (auto* d = std::get_if<Discovered>(&ev)) info = &d->info;
  if (auto* r = std::get_if<Reconnected>(&ev)) info = &r->info;

  if (info) {
    const InterfaceInfo& i = *info;
    // 1. Interfaces that share one hardware address.
    if (!i.mac.empty()) {
      auto& members = mac_members_[i.mac];
      const bool known = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == i.name; });
      if (!known) {
        members.emplace_back(i.name, i.path_id);
        if (members.size() >= 2) {
          std::string text;
          for (const auto& [n, pid] : members) text += fmt::format("{}{} ({})", text.empty() ? "" : ", ", n, pid);
          LOG_WARN(kTarget, "duplicate MAC: multiple interfaces share one hardware address",
                   {{"mac", i.mac}, {"count", members.size()}, {"members", text}});
          if (ctx_.cfg.interfaces.by_mac.get(i.mac))
            LOG_WARN(kTarget,
                     fmt::format("[client.interfaces.by_mac] key matches {} live interfaces — it applies to all of "
                                 "them; use by_name to target one",
                                 members.size()),
                     {{"mac", i.mac}, {"count", members.size()}});
          log_session(session_log::duplicate_mac(i.mac, members));
        }
      }
    }
    // 2. Disabled in the configuration.
    if (!config::resolve_interface_enabled(ctx_.cfg.interfaces, i.friendly_name, i.mac)) {
      LOG_INFO(kTarget, "Interface disabled in config, skipping",
               {{"name", i.name}, {"friendly_name", i.friendly_name}, {"mac", i.mac}});
      return;
    }
    // 3. Handshake back-off, only while another path is confirmed.
    if (backoff_refuses(i.path_id, now_us)) {
      const uint64_t remaining_s = (handshake_backoff_.at(i.path_id).deadline_us - now_us) / 1'000'000;
      LOG_INFO(kTarget, "handshake backoff active, skipping re-add",
               {{"path_id", i.path_id}, {"mac", i.mac}, {"remaining_s", remaining_s}});
      log_session(session_log::iface_backoff_active(i.friendly_name, remaining_s));
      offer_again(i.name);
      return;
    }
    // 4. Already a path.
    if (paths_.contains(i.name)) return;
    // QUIC: the connect runs on the runtime; a later pass adds the path.
    if (ctx_.quic) {
      begin_quic_connect(i, false);
      return;
    }
    // 5.-8. The probe grant, the add and its outcome.
    sender::ProbeGrant grant = probe_scheduler_.add_path(i.name);
    if (add_interface(i, grant, now_us)) {
      if (const auto it = paths_.find(i.name); it != paths_.end()) {
        log_session(session_log::iface_added(i.friendly_name, it->second.current_sender_id(), i.mac,
                                             interface_monitor::type_name(i.itype), tx_mode_name(it->second.tx_mode),
                                             it->second.cost_per_gb));
      }
      mark_path_change(now_us);
    } else {
      probe_scheduler_.remove_path(i.name);
      // Without QUIC there is no background retry: the interface comes back with a later
      // event for it.
    }
    return;
  }

  std::string name;
  bool offer = false;
  if (auto* r = std::get_if<Removed>(&ev)) name = r->name;
  if (auto* d = std::get_if<Disconnected>(&ev)) name = d->name;
  if (auto* c = std::get_if<CarrierDown>(&ev)) {
    // The carrier watch is not the monitor: a carrier that returns between two monitor
    // passes leaves the interface in the monitor's view, which then has to offer it again.
    offer = paths_.contains(c->name);
    name = c->name;
    // A carrier blip on the only path that still hears the server would cut the stream.
    if (sole_feedback_fresh_survivor(now_us) == name) {
      LOG_INFO(kTarget, "CarrierDown ignored: sole feedback-fresh survivor (blip guard)", {{"name", name}});
      log_session(session_log::carrier_down_ignored(name));
      return;
    }
  }
  remove_path(name, RemovalReason::RemovedOrDisconnected, now_us);
  if (!offer) {
    quic_retry_pending_.erase(name);
    quic_connects_.erase(name);  // an unfinished connect is abandoned with its result
  }
  if (offer) offer_again(name);
}

void Controller::begin_quic_connect(const InterfaceInfo& info, bool retry) {
  if (quic_connects_.contains(info.name)) return;
  const QuicTarget& q = *ctx_.quic;
  auto pending = quic_transport::PendingConnect::start(q.executor, interface_monitor::to_socket_addr(info.addr, 0),
                                                       q.server, q.fingerprint, info.name, QUIC_CONNECT_TIMEOUT);
  quic_connects_.insert_or_assign(info.name, QuicConnect{info, retry, std::move(pending)});
}

void Controller::poll_quic_connects(uint64_t now_us) {
  for (auto it = quic_connects_.begin(); it != quic_connects_.end();) {
    auto result = it->second.pending->poll();
    if (!result) {
      ++it;
      continue;
    }
    const InterfaceInfo info = it->second.info;
    const bool retry = it->second.retry;
    it = quic_connects_.erase(it);
    auto* link = std::get_if<std::shared_ptr<quic_transport::QuicDatagramLink>>(&*result);
    if (!link) {
      const std::string e = quic_transport::connect_failure_text(*result);
      LOG_WARN(kTarget, "QUIC connect failed, skipping interface", {{"name", info.name}, {"e", e}});
      quic_retry_pending_.insert_or_assign(info.name, info);
      continue;
    }
    LOG_INFO(kTarget, "QUIC transport connected",
             {{"name", info.name}, {"server", log::display(ctx_.quic->server.to_string())}});
    if (paths_.contains(info.name)) continue;  // the link is dropped: the interface has a path already
    sender::ProbeGrant grant = probe_scheduler_.add_path(info.name);
    next_quic_link_ = std::move(*link);
    const bool added = add_interface(info, grant, now_us);
    next_quic_link_.reset();
    if (!added) {
      probe_scheduler_.remove_path(info.name);
      quic_retry_pending_.insert_or_assign(info.name, info);
      continue;
    }
    quic_retry_pending_.erase(info.name);
    if (retry) {
      log_session(session_log::iface_quic_retry_succeeded(info.friendly_name));
    } else if (const auto p = paths_.find(info.name); p != paths_.end()) {
      log_session(session_log::iface_added(info.friendly_name, p->second.current_sender_id(), info.mac,
                                           interface_monitor::type_name(info.itype), tx_mode_name(p->second.tx_mode),
                                           p->second.cost_per_gb));
    }
    mark_path_change(now_us);
  }
}

void Controller::retry_quic_connects(uint64_t now_us) {
  if (quic_retry_pending_.empty() || now_us - std::min(now_us, quic_retry_at_us_) < QUIC_RETRY_INTERVAL_US) return;
  quic_retry_at_us_ = now_us;
  const bool any_confirmed = std::any_of(paths_.begin(), paths_.end(), [](const auto& kv) {
    return kv.second.handle.handshake_confirmed && kv.second.handle.handshake_confirmed->load();
  });
  const auto snapshot = quic_retry_pending_;
  for (const auto& [name, info] : snapshot) {
    if (paths_.contains(name)) {
      quic_retry_pending_.erase(name);
      continue;
    }
    if (quic_connects_.contains(name)) continue;
    if (ctx_.cfg.handshake_backoff_enabled && any_confirmed) {
      const auto b = handshake_backoff_.find(info.path_id);
      if (b != handshake_backoff_.end() && b->second.deadline_us > now_us) continue;
    }
    LOG_INFO(kTarget, "Retrying QUIC connect for interface", {{"name", name}});
    begin_quic_connect(info, true);
  }
}

std::optional<std::string> Controller::sole_feedback_fresh_survivor(uint64_t now_us) const {
  std::optional<std::string> found;
  for (const auto& [name, e] : paths_) {
    const auto& h = e.handle;
    if (!h.handshake_confirmed || !h.handshake_confirmed->load() || !h.last_reply_us) continue;
    const uint64_t t = h.last_reply_us->load();
    if (t == 0 || int64_t(now_us) - int64_t(t) >= int64_t(FEEDBACK_FRESH_US)) continue;
    if (found) return std::nullopt;
    found = name;
  }
  return found;
}

sender::PathParams Controller::path_params(const InterfaceInfo& info, const config::ResolvedInterfaceSettings& s,
                                           uint8_t sender_id, uint8_t depth, bool clamped,
                                           sender::ProbeGrant grant) const {
  const config::ClientConfig& c = ctx_.cfg;
  sender::PathParams p;
  p.interface = info.name;
  p.mac = info.mac;
  p.bind_addr = interface_monitor::to_socket_addr(info.addr, 0);
  p.server_addr = ctx_.server_addr;
  p.mark_ecn = true;
  p.sender_id = sender_id;
  p.session_id = ctx_.session_id;
  p.jitter_buffer_ms = c.jitter_buffer_ms;
  p.min_jitter_buffer_ms = c.min_jitter_buffer_ms;
  p.session_timeout_s = c.session_timeout_s;
  p.psk = ctx_.psk;
  p.encryption_enabled = c.security.encryption_enabled;
  p.cipher = ctx_.cipher;
  p.id_assign = c.id_assign;
  p.device_auth = ctx_.device_auth;
  p.device_id = ctx_.device_id;
  p.stream_label = c.stream_label;
  p.pacing_rate_bps = s.pacing_rate_bps;
  p.interleaver_depth = depth;
  p.probe_grant = std::move(grant);
  p.retransmit_tx = retransmit_tx_;
  p.enable_arq = ctx_.strategy != config::Strategy::LowLatency;
  p.congestion_states = reports_;
  p.settings = s;
  p.settings.interleaver_depth = depth;
  p.enable_fec = ctx_.strategy != config::Strategy::HighBandwidth;
  // Repairs travel on another path than the data they protect (the relay picks it).
  if (c.cross_path_fec_repair) p.cross_path_repair_tx = repair_tx_;
  p.fec_budget_bps = fec_budget_bps(c.target_bitrate_bps, s.max_fec_share_of_target_pct);
  p.suppressed = suppressed_;
  p.fec_scale_permille = fec_scale_;
  p.interleaver_engage = sender::make_flag();
  p.interleaver_clamped = clamped;
  p.min_pacing_rate_bps = 10'000;
  p.target_bitrate_bps = c.target_bitrate_bps;
  p.congestion = c.congestion;
  p.handshake_retry_delay_s = c.handshake_retry_delay_s;
  p.time_sync_interval_s = c.time_sync_interval_s;
  p.time_sync_rounds = c.time_sync_rounds;
  if (ctx_.session_log) {
    std::shared_ptr<session_log::SessionLog> log = ctx_.session_log;
    p.session_log = [log](const std::string& line) { log->write_line(line); };
  }
  p.aead_counters = aead_counters_;
  p.controller_wake = waker_;
  return p;
}

bool Controller::add_interface(const InterfaceInfo& info, sender::ProbeGrant grant, uint64_t now_us) {
  // 1. The sticky id, fixed before any check so that a retry asks for the same one.
  const uint8_t sid = sender_ids_.sticky(info.path_id);
  // 2. No two live paths may send under one id.
  for (const auto& [name, e] : paths_) {
    if (name == info.name || e.current_sender_id() != sid) continue;
    if (e.info.path_id != info.path_id) {
      LOG_ERROR(kTarget, "sender_id already owned by a live interface — refusing to spawn a second sender",
                {{"name", info.name}, {"path_id", info.path_id}, {"mac", info.mac},
                 {"conflicting_interface", name}, {"conflicting_path_id", e.info.path_id}, {"sid", sid}});
    } else {
      LOG_INFO(kTarget, "path re-enumerated under a new name; deferring re-add until the stale entry is evicted",
               {{"name", info.name}, {"path_id", info.path_id}, {"stale_interface", name}, {"sid", sid}});
      offer_again(info.name);
    }
    return false;
  }
  // 3.-4. The interface's settings.
  const config::ResolvedInterfaceSettings s =
      config::resolve_interface_settings(ctx_.cfg.interfaces, info.friendly_name, info.mac, info.itype);
  if (s.iface_type != info.itype)
    LOG_INFO(kTarget, "interface type override applied from config",
             {{"name", info.name}, {"mac", info.mac}, {"from", log::display(interface_monitor::type_name(info.itype))},
              {"to", log::display(interface_monitor::type_name(s.iface_type))}});
  // 5.
  LOG_INFO(kTarget, "Adding interface",
           {{"name", info.name}, {"mac", info.mac}, {"sender_id", sid},
            {"itype", log::display(interface_monitor::type_name(s.iface_type))}, {"cost_per_gb", s.cost_per_gb},
            {"tx_mode", log::display(tx_mode_name(s.tx_mode))}});
  // 7. The interleaver depth that fits the latency budget.
  const InterleaverDepth depth = clamp_interleaver(s.interleaver_depth, ctx_.cfg.min_jitter_buffer_ms,
                                                   s.interleaver_max_hold_ms, s.fec_block_size, s.pacing_rate_bps,
                                                   s.fec_mode);
  if (depth.clamped)
    LOG_WARN(kTarget, "Interleaver depth clamped (latency budget or sliding-window FEC)",
             {{"name", info.name}, {"requested", s.interleaver_depth}, {"effective", depth.effective},
              {"min_jitter_buffer_ms", ctx_.cfg.min_jitter_buffer_ms}, {"max_hold_ms", s.interleaver_max_hold_ms},
              {"fec_mode", s.fec_mode}});
  // 8.-9. Plain UDP: the path opens its own socket.
  sender::PathParams params = path_params(info, s, sid, depth.effective, depth.clamped, std::move(grant));
  params.quic_link = next_quic_link_;  // QUIC: the connected link; plain UDP: none
  auto started = ops_.start(std::move(params));
  if (!started) {
    LOG_WARN(kTarget, "Failed to bind UDP socket, skipping interface",
             {{"name", info.name}, {"e", started.error().to_string()}});
    return false;
  }
  // 10.
  PathEntry e;
  e.handle = std::move(*started);
  e.info = info;
  e.info.itype = s.iface_type;
  e.handshake_start_us = now_us;
  e.health_machine = path_health::PathHealth(ctx_.cfg.quality_scoring, info.name, ctx_.cfg.jitter_buffer_ms, now_us);
  e.cost_per_gb = s.cost_per_gb;
  e.cost_tier = cost_tier(s.cost_per_gb);
  e.fec_block_size = s.fec_block_size;
  e.tx_mode = s.tx_mode;
  e.fec_redundancy_pct = s.fec_redundancy_pct;
  // A path still stored under this name is replaced: its threads must end before its handle
  // goes, and its figures stay in the session totals.
  if (const auto old = paths_.find(info.name); old != paths_.end()) stop_and_retire(old->second.handle);
  paths_.insert_or_assign(info.name, std::move(e));
  return true;
}

void Controller::remove_path(std::string_view name, RemovalReason reason, uint64_t now_us) {
  const auto it = paths_.find(name);
  if (it == paths_.end()) return;
  auto node = paths_.extract(it);
  PathEntry& e = node.mapped();
  if (reason == RemovalReason::RemovedOrDisconnected) LOG_INFO(kTarget, "Removing interface", {{"name", name}});
  using Cause = session_log::RemovalCause;
  log_session(session_log::iface_removed(e.info.friendly_name, reason == RemovalReason::RemovedOrDisconnected
                                                                   ? Cause::RemovedOrDisconnected
                                                               : reason == RemovalReason::HandshakeTimeout
                                                                   ? Cause::HandshakeTimeout
                                                                   : Cause::FeedbackTimeout));
  if (reason == RemovalReason::HandshakeTimeout && ctx_.cfg.handshake_backoff_enabled) arm_handshake_backoff(e, now_us);
  const uint8_t sid = e.current_sender_id();
  stop_and_retire(e.handle);
  probe_scheduler_.remove_path(name);
  mark_path_change(now_us);
  // A later path under this id must not inherit the dead path's congestion report.
  reports_->erase(sid);
  // The interface itself is still there: the monitor offers it again in a later pass, and
  // the back-off (if armed) decides whether it comes back yet.
  if (reason != RemovalReason::RemovedOrDisconnected) offer_again(e.info.name);
}

void Controller::stop_and_retire(sender::SenderHandle& h) {
  if (h.interface_removed) h.interface_removed->store(true);  // no wait for the server's buffer
  ops_.stop(h);
  // The session totals count every path the session had.
  if (h.stats) retired_.push_back({h.stats->snapshot(), h.interleaver_depth});
}

void Controller::expire_redistribution_grace(uint64_t now_us) {
  if (suppressed_->load() && now_us - std::min(now_us, path_change_us_) >= grace_us_) suppressed_->store(false);
}

void Controller::update_input_gate(const PathWalk& walk) {
  // The file reader paces the stream's own bits at this rate.
  if (ctx_.gate) ctx_.gate->update(walk.aggregate_bps, walk.paths, walk.confirmed);
}

void Controller::prune_packet_history(uint64_t now_us) {
  history_.prune(now_us);
  retx_.throttle().prune(now_us, history_.horizon_us());
  history_prune_at_us_ = now_us;
}

void Controller::dispatch_packet(const TxPacket& pkt, uint64_t now_us) {
  ++chunks_taken_;
  stream_units_.add(pkt.payload.size());
  input_rate_.add(now_us, pkt.payload.size());
  newest_enqueued_us_ = std::max(newest_enqueued_us_, pkt.enqueued_us);
  history_.insert(pkt.seq, pkt.payload, pkt.enqueued_us, now_us);
  TxPacket copy;
  copy.payload = pkt.payload;
  copy.enqueued_us = pkt.enqueued_us;
  copy.seq = pkt.seq;

  std::vector<PathEntry*> entries;
  const std::vector<dispatch::PathView> views = path_views(now_us, &entries);
  dispatch_settings_.frontier = cost_router_.dispatch_frontier();
  const dispatch::DispatchPlan plan =
      dispatch::plan_dispatch(views, dispatch_settings_, now_us, dispatch::unit_from_bits(next_random()));
  if (plan.last_resort != dispatch_last_resort_) {
    dispatch_last_resort_ = plan.last_resort;
    if (plan.last_resort) {
      LOG_WARN(kTarget, "No path in good standing: the stream goes on over the paths under probation");
      log_session("[DISPATCH] no Active path: paths under probation carry the stream");
    } else {
      LOG_INFO(kTarget, "A path in good standing carries the stream again");
      log_session("[DISPATCH] a path in good standing carries the stream again");
    }
  }
  const bool held_changed =
      plan.held_for_delay.size() != held_for_delay_.size() ||
      !std::equal(plan.held_for_delay.begin(), plan.held_for_delay.end(), held_for_delay_.begin(),
                  [&](size_t i, const std::string& name) { return views[i].name == name; });
  if (held_changed) {
    held_for_delay_.clear();
    for (size_t i : plan.held_for_delay) held_for_delay_.push_back(views[i].name);
    if (held_for_delay_.empty()) {
      LOG_INFO(kTarget, "The paths' delays allow the stream to be split again");
    } else {
      LOG_INFO(kTarget, "Paths held back: their delays differ from the paths carrying the stream by more than the jitter buffer",
               {{"held", fmt::format("{}", fmt::join(held_for_delay_, ","))}});
    }
  }
  const auto send = [&](size_t i) {
    auto& tx = entries[i]->handle.packet_tx;
    if (!tx) return dispatch::SendOutcome::Disconnected;
    // Quietly: the input hands over chunks in runs, and a path woken for the first copy of
    // a run would send it alone and sleep again before the next arrives. dispatch_loop
    // wakes the paths once the run is queued.
    const dispatch::SendOutcome o = to_outcome(tx->try_send_quiet(copy));
    if (o == dispatch::SendOutcome::Ok) entries[i]->wake_owed = true;
    return o;
  };
  const dispatch::DispatchOutcome out = dispatch::execute_plan(plan, views, dispatch_settings_, send);
  for (size_t i : out.full_accepted) {
    ++full_counts_[views[i].name];
    ++liveness_counts_[views[i].name];
  }
  if (out.adaptive_accepted) {
    ++adaptive_counts_[views[*out.adaptive_accepted].name];
    ++liveness_counts_[views[*out.adaptive_accepted].name];
  }
  if (out.backup_accepted) ++liveness_counts_[views[*out.backup_accepted].name];
  // The copy most likely to arrive: on a path that answers rather than on a quiet one.
  std::optional<size_t> carrier = out.backup_accepted ? out.backup_accepted : out.adaptive_accepted;
  if (!carrier && !out.full_accepted.empty()) carrier = out.full_accepted.front();
  if (carrier) history_.note_carrier(pkt.seq, views[*carrier].name, now_us);
}

void Controller::wake_paths() {
  quiet_copies_ = 0;
  for (auto& [name, e] : paths_) {
    if (!e.wake_owed) continue;
    e.wake_owed = false;
    if (e.handle.packet_tx) e.handle.packet_tx->wake();
  }
}

// ---- session end -------------------------------------------------------------------------

test_report::SessionTotals Controller::build_totals(uint64_t now_us) const {
  test_report::SessionTotals t;
  t.session_id = ctx_.session_id;
  t.duration_secs = double(now_us - std::min(now_us, session_start_us_)) / 1e6;
  std::vector<RetiredPath> all = retired_;
  for (const auto& [name, e] : paths_)
    if (e.handle.stats) all.push_back({e.handle.stats->snapshot(), e.handle.interleaver_depth});
  double rtt_sum = 0.0, loss_sum = 0.0;
  std::set<std::string, std::less<>> interfaces;
  for (const RetiredPath& r : all) {
    const sender::PathStats& s = r.stats;
    interfaces.insert(s.name);
    t.total_packets_sent += s.packets_sent;
    t.total_bytes_sent += s.bytes_sent;
    t.total_retransmits += s.retransmits;
    t.total_fec_packets_sent += s.fec_packets_sent;
    rtt_sum += s.srtt_ms;
    loss_sum += s.loss;
    t.server_unique_delivered = std::max(t.server_unique_delivered, s.server_delivered);
    t.server_total_duplicates = std::max(t.server_total_duplicates, s.server_duplicates);
    t.server_late_packets = std::max(t.server_late_packets, s.server_late);
    t.interleaver_force_flushes_total = sat::add(t.interleaver_force_flushes_total, s.interleaver_force_flushes);
    t.interleaver_emitted_total = sat::add(t.interleaver_emitted_total, s.interleaver_emitted);
    if (s.p99_hol_recovery_latency_ms > t.interleaver_p99_hol_recovery_ms)
      t.interleaver_p99_hol_recovery_ms = s.p99_hol_recovery_latency_ms;
    t.total_send_err_fatal = sat::add(t.total_send_err_fatal, s.send_err_fatal);
    t.total_send_err_wouldblock = sat::add(t.total_send_err_wouldblock, s.send_err_wouldblock);
    t.total_local_nacks_fired = sat::add(t.total_local_nacks_fired, s.local_nacks_fired);
    t.interleaver_max_blocks_buffered = std::max(t.interleaver_max_blocks_buffered, s.interleaver_max_blocks_buffered);
    t.interleaver_max_depth = std::max(t.interleaver_max_depth, r.interleaver_depth);
    t.interleaver_engaged_any = t.interleaver_engaged_any || s.interleaver_engaged;
    t.interleaver_clamp_applied_any = t.interleaver_clamp_applied_any || s.interleaver_clamped;
  }
  // An interface that was removed and came back is one interface, however many paths it
  // had; the means are over every path's own figures.
  t.interfaces_used = uint32_t(interfaces.size());
  if (!all.empty()) {
    t.avg_rtt_ms = rtt_sum / double(all.size());
    t.avg_loss_ratio = loss_sum / double(all.size());
  }
  // Expected chunks: from the file's size when the input is a file, otherwise the chunks the
  // loop took from the input channel (copies on several paths are one chunk).
  const uint64_t chunk = ctx_.report.chunk_size;
  t.expected_packets = ctx_.report.input_file_size != 0 && chunk != 0
                           ? (ctx_.report.input_file_size + chunk - 1) / chunk
                           : chunks_taken_;
  return t;
}

void Controller::end_session(uint64_t now) {
  LOG_INFO(kTarget, "Input channel disconnected, stopping all senders");
  stop_module_at_session_end();
  // Repairs still waiting go out before the paths close; after that nobody relays, and a
  // path's drain, finding the relay gone, sends the repairs of its last blocks itself.
  relay_cross_path_repairs(now);
  repair_rx_.reset();
  for (auto& [name, e] : paths_) {
    LOG_INFO(kTarget, "Stopping sender", {{"name", name}});
    ops_.stop(e.handle);
  }
  const test_report::SessionTotals t = build_totals(now);
  if (ctx_.session_log) {
    session_log::SummaryValues v;
    v.duration_s = t.duration_secs;
    v.packets_sent = t.total_packets_sent;
    v.bytes_sent = t.total_bytes_sent;
    v.retransmits = t.total_retransmits;
    v.fec_packets_sent = t.total_fec_packets_sent;
    v.avg_rtt_ms = t.avg_rtt_ms;
    v.avg_loss_ratio = t.avg_loss_ratio;
    v.interfaces_used = t.interfaces_used;
    v.server_delivered = t.server_unique_delivered;
    v.server_duplicates = t.server_total_duplicates;
    v.server_late = t.server_late_packets;
    v.delivery_pct = test_report::delivery_pct(t);
    ctx_.session_log->write_raw(session_log::summary_box(v));
  }
  test_report::write_test_report(ctx_.report, t, ctx_.report_output);
  totals_ = t;
}

}  // namespace corvane::controller
