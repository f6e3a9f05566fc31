// The dispatch loop's services around dispatch: cost routing, retransmissions, the
// cross-path repair relay, the live metrics state and the periodic summaries.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "client/controller/controller.hpp"
#include "client/controller/summaries.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"

namespace corvane::controller {
namespace {

constexpr std::string_view kTarget = "corvane_client::controller";

// A value outside the enumerators leaves the switch and gets the same text as LowLatency, so the
// metrics always have a name to show.
std::string_view strategy_display(config::Strategy s) {
  switch (s) {
    case config::Strategy::LowLatency: return "Low Latency";
    case config::Strategy::HighBandwidth: return "High Bandwidth";
    case config::Strategy::Hybrid: return "Hybrid";
  }
  return "Low Latency";
}

std::string_view health_name(dispatch::PathHealthState h) {
  switch (h) {
    case dispatch::PathHealthState::Active: return "Active";
    case dispatch::PathHealthState::PotentiallyFailed: return "PotentiallyFailed";
    case dispatch::PathHealthState::Probing: return "Probing";
    case dispatch::PathHealthState::Demoted: return "Demoted";
  }
  return "Active";
}

std::string_view mode_text(config::TxMode m) { return m == config::TxMode::Full ? "Full" : "Adaptive"; }

// A missing sender and any status other than Ok both count as refused. The packet is taken by
// value, so after a refusal the caller has nothing left to retry with.
bool accepted(std::optional<channel::Sender<TxPacket>>& tx, TxPacket p) {
  return tx && tx->try_send(std::move(p)) == channel::SendStatus::Ok;
}

}  // namespace

// One loop fills the views, the answer times and the entries, so index i means the same path in
// all three. The entries are appended without clearing, so callers pass an empty vector, and they
// point into paths_, so they hold only while no path is added or removed.
std::vector<dispatch::PathView> Controller::path_views(uint64_t now, std::vector<PathEntry*>* entries) {
  std::vector<dispatch::PathView> views;
  views.reserve(paths_.size());
  if (entries) entries->reserve(paths_.size());
  std::vector<uint64_t> last_reply;
  last_reply.reserve(paths_.size());
  for (auto& [name, e] : paths_) {
    views.push_back(view_of(e));
    // 0 stands for a path without an answer time. mark_silent_paths marks such a path neither
    // silent nor quiet, however long it has been waiting.
    last_reply.push_back(e.handle.last_answer_us ? e.handle.last_answer_us->load() : 0);
    if (entries) entries->push_back(&e);
  }
  // Must run after the loop: a path is marked silent or quiet only if another confirmed path still
  // answers, so the verdict needs the whole table. The ping interval goes from milliseconds to
  // microseconds here.
  dispatch::mark_silent_paths(views, last_reply, now, ctx_.cfg.congestion.rtt_ping_interval_ms * 1000);
  return views;
}

void Controller::route_by_cost(uint64_t now_us) {
  if (!cost_router_.enabled()) return;
  cost_router_.update(now_us, path_views(now_us));
}

// Reacts to the moment a path turns quiet, not to the state: quiet_paths_ remembers who has been
// handled, so a path that stays quiet has its copies queued once. The numbers go into
// suspect_resends_, which serve_retransmit_requests drains ahead of the other requests.
void Controller::resend_from_quiet_paths(uint64_t now_us) {
  // The paths are looked at only while one's answers are late enough to make it quiet.
  bool overdue = false;
  for (const auto& [name, e] : paths_) {
    const uint64_t last = e.handle.last_answer_us ? e.handle.last_answer_us->load() : 0;
    overdue = overdue || (last != 0 && now_us > last && now_us - last > dispatch::QUIET_MIN_US);
  }
  // While quiet_paths_ holds names the pass goes on even with nothing overdue. Otherwise a path
  // that recovered would stay in the set, and its next silence would be taken for one already
  // handled.
  if (!overdue && quiet_paths_.empty()) return;
  std::vector<PathEntry*> entries;
  const std::vector<dispatch::PathView> views = path_views(now_us, &entries);
  std::set<std::string, std::less<>> quiet;
  for (size_t i = 0; i < views.size(); ++i) {
    if (!views[i].quiet) continue;
    quiet.insert(views[i].name);
    if (quiet_paths_.contains(views[i].name)) continue;
    // A copy taken a round trip before the last answer had time to be reported missing; the
    // later ones are unanswered: sent again now, they still reach the buffer in time, where
    // the server's requests would come too late (they wait for the slowest path's copies).
    const uint64_t last = entries[i]->handle.last_answer_us ? entries[i]->handle.last_answer_us->load() : 0;
    // An RTT that is zero, negative, infinite or not a number becomes 0, since converting such a
    // value to an integer could be undefined. The cut then falls on the last answer itself.
    const uint64_t rtt_us = views[i].rtt_ms > 0.0 && std::isfinite(views[i].rtt_ms) ? uint64_t(views[i].rtt_ms * 1000.0) : 0;
    // With the last answer at 5,000,000 us and an RTT of 40 ms, the cut is 4,960,000 us. The inner
    // min stops the subtraction at 0 when the RTT is longer than the clock reading.
    const std::vector<uint32_t> seqs = history_.carried_by(views[i].name, last - std::min(last, rtt_us));
    suspect_resends_.insert(suspect_resends_.end(), seqs.begin(), seqs.end());
    LOG_INFO(kTarget, "Path answers overdue: its unanswered copies go again on the paths that answer",
             {{"iface", views[i].name}, {"silent_ms", (now_us - std::min(now_us, last)) / 1000}, {"copies", seqs.size()}});
  }
  // The set is replaced, not added to, so paths that answer again or have left the table drop out
  // and can trigger a new resend later.
  quiet_paths_ = std::move(quiet);
}

// Supplies retx_ with everything it needs through hooks: where requests come from, what the
// history knows of a packet, and how to send on path i of the views. The hooks capture locals of
// this call by reference, so they must not be used after it returns.
void Controller::serve_retransmit_requests(uint64_t now_us) {
  // The paths are looked at only when there is something to resend.
  if (!waited_request_ && !retx_.has_carried_request() && retransmit_rx_.len() == 0 && suspect_resends_.empty()) return;
  std::vector<PathEntry*> entries;
  const std::vector<dispatch::PathView> views = path_views(now_us, &entries);
  retx::RetransmitService::Hooks hooks;
  // Hands out suspected losses first, then the request the tail loop took off the channel while
  // waiting, then whatever the channel holds. Each source gives up its request as it is read, so
  // none is served twice from here.
  hooks.next_request = [&]() -> std::optional<retx::Request> {
    if (!suspect_resends_.empty()) {
      const uint32_t seq = suspect_resends_.front();
      suspect_resends_.pop_front();
      return retx::Request(seq, true);
    }
    std::optional<uint32_t> r = std::exchange(waited_request_, std::nullopt);
    if (!r) {
      auto got = retransmit_rx_.try_recv();
      if (!got) return std::nullopt;
      r = *got;
    }
    return retx::Request(*r);
  };
  hooks.enqueued_us = [&](uint32_t seq) -> std::optional<uint64_t> {
    const PacketHistoryEntry* h = history_.find(seq);
    if (!h) return std::nullopt;
    return h->enqueued_us;
  };
  // The view points into the history entry instead of copying the name, so it must not be used
  // once that entry changes, as it may when note_carrier records a resend.
  hooks.carrier = [&](uint32_t seq) -> std::optional<std::string_view> {
    const PacketHistoryEntry* h = history_.find(seq);
    if (!h || h->carrier.empty()) return std::nullopt;
    return std::string_view(h->carrier);
  };
  hooks.send = [&](size_t i, uint32_t seq) {
    const PacketHistoryEntry* h = history_.find(seq);
    TxPacket p;
    p.payload = h->payload;  // shared, not copied
    // The resend gets the current time as its queueing time, while taken_in_us keeps the time the
    // history holds for the packet, so its real age is not lost.
    p.enqueued_us = now_us;
    p.taken_in_us = h->enqueued_us;
    p.seq = seq;
    p.retransmit = 1;
    if (!accepted(entries[i]->handle.packet_tx, std::move(p))) return false;
    // Noted only after the queue took the copy. Noting a refused one would make the history name a
    // path that never carried the packet, and later choices based on the carrier would be wrong.
    history_.note_carrier(seq, views[i].name, now_us);
    return true;
  };
  hooks.on_result = [&](uint32_t seq, retx::RequestResult r, const retx::LatenessCheck& late) {
    if (r == retx::RequestResult::TooLate)
      LOG_DEBUG(kTarget, "CB2: retransmit too late, skipping",
                {{"seq", seq}, {"packet_age_ms", late.packet_age_ms}, {"target_owd_ms", late.target_owd_ms}});
  };
  // Set before serve so that this round works with the frontier of the last cost update; it is
  // empty while cost routing is off.
  retx_.set_frontier(cost_router_.dispatch_frontier());
  retx_.serve(views, now_us, ctx_.cfg.jitter_buffer_ms, hooks);
}

void Controller::serve_retransmission_tail() {
  // The losses of the stream's last moments are reported after the input has ended. The
  // paths are still open and the history still holds the packets, so they are resent until
  // the jitter buffer of the newest packet has run out; without ARQ nobody asks.
  if (ctx_.strategy == config::Strategy::LowLatency || paths_.empty() || history_.size() == 0) return;
  // With a 500 ms jitter buffer and the newest packet taken in at 10,000,000 us, resending goes on
  // until 10,500,000 us.
  const uint64_t end = newest_enqueued_us_ + dispatch::staleness_bound_us(ctx_.cfg.jitter_buffer_ms);
  LOG_DEBUG(kTarget, "input ended: serving retransmissions until the jitter buffer of the last packet runs out",
            {{"wait_ms", (end - std::min(end, now_us())) / 1000}});
  for (uint64_t now = now_us(); now < end; now = now_us()) {
    serve_retransmit_requests(now);
    relay_cross_path_repairs(now);
    if (waited_request_) continue;  // the budget was spent: go on at once
    // The wait below ends early only for a retransmit request. The 20 ms cap makes the loop come
    // round for path repairs and late answers too, and the loop condition keeps end - now from
    // wrapping.
    const uint64_t wait_us = std::min<uint64_t>(end - now, 20'000);
    auto r = retransmit_rx_.recv_timeout(std::chrono::microseconds(wait_us));
    // The request is already off the channel, so it is parked here for next_request to hand out in
    // the next pass.
    if (r) waited_request_ = *r;
  }
}

void Controller::relay_cross_path_repairs(uint64_t now_us) {
  bool relayed = false;
  for (;;) {
    auto r = repair_rx_.try_recv();
    if (!r) break;
    sender::CrossPathRepair& msg = *r;
    std::vector<PathEntry*> entries;
    const std::vector<dispatch::PathView> views = path_views(now_us, &entries);
    PathEntry* target = nullptr;
    const std::optional<uint64_t> frontier = cost_router_.dispatch_frontier();
    if (const auto i = retx::pick_resend_path(views, msg.iface, frontier)) target = entries[*i];
    // No other path can take them: they go back to their own path if it is still here
    // (before a tier the cost router keeps closed), else to any path that qualifies.
    if (!target)
      if (const auto it = paths_.find(msg.iface); it != paths_.end()) target = &it->second;
    // Worth trying only when a frontier was applied above; without one the first call already
    // looked at every tier and would give the same answer.
    if (!target && frontier)
      if (const auto i = retx::pick_resend_path(views, msg.iface)) target = entries[*i];
    if (!target) {
      // Counted per payload, as in the loop below, so sent and dropped repairs add up to the
      // payloads received.
      repairs_dropped_ += msg.payloads.size();
      continue;
    }
    for (Bytes& payload : msg.payloads) {
      TxPacket p;
      p.payload = std::move(payload);
      p.enqueued_us = now_us;
      p.repair = 1;
      p.repair_kind = msg.kind;
      // Quietly, like the stream's copies: the target path is woken once below, or with the
      // input run being dispatched.
      auto& tx = target->handle.packet_tx;
      const bool ok = tx && tx->try_send_quiet(std::move(p)) == channel::SendStatus::Ok;
      ++(ok ? repairs_sent_ : repairs_dropped_);
      // Only an accepted payload owes its path a wake; a batch that was refused entirely leaves
      // nothing to wake for.
      if (ok) target->wake_owed = relayed = true;
    }
  }
  if (!relayed) return;
  repair_relayed_us_ = now_us;
  if (ctx_.input_rx.len() == 0) wake_paths();  // no input run under way that would wake them
}

void Controller::refresh_metrics(uint64_t now_us) {
  // A clock behind the last refresh counts as no time passed instead of wrapping to a huge
  // interval.
  if (now_us - std::min(now_us, metrics_refresh_at_us_) < METRICS_PUBLISH_INTERVAL_US) return;
  metrics_refresh_at_us_ = now_us;
  if (!ctx_.metrics) return;
  const uint64_t target = ctx_.cfg.target_bitrate_bps;
  // Held to the end of the function, so whoever reads under the same mutex sees one consistent
  // state. Each path's statistics lock is taken inside this one; code that needs both must keep
  // that order or risk a deadlock.
  std::unique_lock lock(ctx_.metrics->mu);
  ClientMetricsState& m = ctx_.metrics->state;
  m.active_interfaces = uint32_t(std::min<size_t>(paths_.size(), std::numeric_limits<uint32_t>::max()));
  m.cross_path_fec_repairs_sent = repairs_sent_;
  m.cross_path_fec_repairs_dropped = repairs_dropped_;
  m.cost_router_state = std::string(cost_router::mode_name(cost_router_.mode()));
  m.strategy = std::string(strategy_display(ctx_.strategy));
  m.session_id = ctx_.session_id;
  m.target_bitrate_bps = target;
  m.jitter_buffer_ms = ctx_.cfg.jitter_buffer_ms;
  uint64_t aggregate = 0;
  // Adds up the current pacing rates, not measured traffic: two paths paced at 20 and 5 Mbit/s
  // give 25,000,000 even while little is being sent.
  for (const auto& [name, e] : paths_)
    if (e.handle.pacing_bps) aggregate += e.handle.pacing_bps->load();
  m.aggregate_throughput_bps = aggregate;
  // Each path holds its own reading of the server's totals, so the largest is taken and not the
  // sum: readings of 1000 and 990 give 1000. The port is the first nonzero one in table order.
  uint64_t delivered = 0, duplicates = 0, late = 0;
  uint16_t port = 0;
  std::vector<InterfaceSnapshot> list;
  list.reserve(paths_.size());
  for (const auto& [name, e] : paths_) {
    InterfaceSnapshot s;
    s.name = name;
    if (e.handle.stats) {
      // One holding of the path's lock, so the snapshot agrees with itself.
      e.handle.stats->update([&](const sender::PathStats& st) {
        delivered = std::max(delivered, st.server_delivered);
        duplicates = std::max(duplicates, st.server_duplicates);
        late = std::max(late, st.server_late);
        if (port == 0) port = st.control_plane_port;
        s.sender_id = st.sender_id;
        s.pacing_rate_bps = st.pacing_rate_bps;
        s.rtt_ms = st.srtt_ms;
        s.loss_ratio = st.loss;
        s.cc_state = st.cc_state;
        s.packets_sent = st.packets_sent;
        s.bytes_sent = st.bytes_sent;
        s.retransmits = st.retransmits;
        s.nack_count = st.nack_count;
        s.interleaver_engaged = st.interleaver_engaged;
        s.interleaver_clamp_applied = st.interleaver_clamped;
        s.interleaver_emitted = st.interleaver_emitted;
        s.interleaver_force_flushes = st.interleaver_force_flushes;
        s.interleaver_max_blocks_buffered = st.interleaver_max_blocks_buffered;
        s.p99_hol_recovery_latency_ms = st.p99_hol_recovery_latency_ms;
      });
    }
    // These come from the controller's own entry, so they are filled in even for a path without
    // statistics.
    s.quality_score = e.quality_score;
    s.fec_redundancy_pct = e.fec_redundancy_pct;
    s.fec_block_size = e.fec_block_size;
    s.cost_per_gb = e.cost_per_gb;
    s.tx_mode = std::string(mode_text(e.tx_mode));
    s.path_health_state = std::string(health_name(e.health));
    s.interleaver_depth = e.handle.interleaver_depth;
    list.push_back(std::move(s));
  }
  m.interfaces = std::move(list);
  m.server_unique_delivered = delivered;
  m.server_total_duplicates = duplicates;
  m.server_late_packets = late;
  m.control_plane_port = port;
  m.control_plane_advertised = port != 0;
}

void Controller::log_interface_summary(uint64_t now_us) {
  // Whole seconds are compared, so 2,999,999 us counts as 2 s.
  if ((now_us - std::min(now_us, interface_summary_at_us_)) / 1'000'000 < INTERFACE_SUMMARY_INTERVAL_S) return;
  // Moved on before the level check, so switching debug logging on later does not bring a summary
  // forward.
  interface_summary_at_us_ = now_us;
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  for (const auto& [name, e] : paths_) {
    LOG_DEBUG(kTarget, "periodic interface summary",
              {{"iface", name},
               {"quality", fmt::format("{:.3f}", e.quality_score)},
               {"usable_bps", summaries::whole_bps(e.usable_bps)},
               {"pacing_bps", e.pacing_rate_bps},
               {"rtt", fmt::format("{:.1f}", e.rtt_ms)},
               {"loss", fmt::format("{:.4f}", e.loss_ratio)},
               {"health", log::display(health_name(e.health))},
               {"tx_mode", log::display(mode_text(e.tx_mode))}});
  }
}

void Controller::log_dispatch_summary(uint64_t now_us) {
  if ((now_us - std::min(now_us, dispatch_summary_at_us_)) / 1'000'000 < DISPATCH_SUMMARY_INTERVAL_S) return;
  dispatch_summary_at_us_ = now_us;
  if (full_counts_.empty() && adaptive_counts_.empty()) return;
  std::vector<summaries::BalanceItem> items;
  // Counts can outlive their path; one that has left the table is shown under its key.
  const auto display = [&](const std::string& name) {
    const auto it = paths_.find(name);
    return it == paths_.end() ? name : it->second.info.friendly_name;
  };
  for (const auto& [name, n] : full_counts_) items.push_back({display(name), n, "F"});
  for (const auto& [name, n] : adaptive_counts_) items.push_back({display(name), n, "A"});
  const double floor = ctx_.cfg.cost_sensitive.min_primary_quality;
  const bool full_healthy = std::any_of(paths_.begin(), paths_.end(), [&](const auto& kv) {
    return kv.second.tx_mode == config::TxMode::Full && kv.second.quality_score >= floor;
  });
  const summaries::Balance b = summaries::format_balance(items, full_healthy);
  LOG_INFO(kTarget, b.event);
  log_session(b.session_line);

  // The shares dispatch would use now, over the adaptive paths it could pick.
  std::vector<PathEntry*> entries;
  const std::vector<dispatch::PathView> views = path_views(now_us, &entries);
  std::vector<size_t> eligible;
  for (size_t i = 0; i < views.size(); ++i) {
    // Mode, health and tier decide here. Silence and delay holds, which plan_dispatch weighs for
    // each packet, do not enter.
    const dispatch::PathView& v = views[i];
    if (v.tx_mode != config::TxMode::Adaptive) continue;
    if (v.health != dispatch::PathHealthState::Active && v.health != dispatch::PathHealthState::PotentiallyFailed)
      continue;
    if (cost_router_.cost_filtered(v.cost_tier)) continue;
    eligible.push_back(i);
  }
  if (!eligible.empty()) {
    // The same order plan_dispatch uses. From here on shares[k] belongs to order[k], not to
    // eligible[k].
    const std::vector<size_t> order = dispatch::sorted_path_view(views, eligible);
    std::vector<dispatch::ShareInput> records;
    for (size_t i : order)
      records.push_back({views[i].cost_tier, views[i].usable_bps, dispatch::stream_room_bps(views[i])});
    // For a 20 Mbit/s stream, two paths of one tier with 30 and 10 Mbit/s usable, and room for it,
    // get 0.75 and 0.25.
    const std::vector<double> shares =
        dispatch::compute_adaptive_shares(records, ctx_.cfg.cost_sensitive.enabled, dispatch_settings_.stream_bps);
    double sum = 0.0;
    for (double x : shares) sum += x;
    // Written as a negation so that a sum that is not a number still gets logged; plan_dispatch
    // treats such a total the same way.
    if (!(sum <= 0.0)) {
      std::vector<summaries::ShareItem> share_items;
      for (size_t k = 0; k < std::min(shares.size(), order.size()); ++k) {
        const PathEntry& e = *entries[order[k]];
        share_items.push_back({e.info.friendly_name, e.quality_score, e.usable_bps, shares[k]});
      }
      const std::string text = summaries::format_shares(share_items, sum, ctx_.cfg.cost_sensitive.enabled);
      if (!text.empty()) LOG_INFO(kTarget, text);
    }
  }
  // Each summary therefore covers only the packets counted since the previous one.
  full_counts_.clear();
  adaptive_counts_.clear();
}

}  // namespace corvane::controller
