#include "client/controller/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "common/log.hpp"

namespace corvane::dispatch {
namespace {

constexpr std::string_view kTarget = "corvane_client::controller";
constexpr double kWaterEpsilon = 1e-9;

bool cost_filtered(const PathView& p, const DispatchSettings& s) noexcept {
  return s.cost_routing && s.frontier && p.cost_tier > *s.frontier;
}

// Byte-wise comparison; a prefix sorts first.
bool text_less(const std::string& a, const std::string& b) noexcept { return a < b; }

}  // namespace

double cb1_threshold_ms(double ratio, uint64_t jitter_buffer_ms) noexcept {
  if (ratio > 0.0) return ratio * double(jitter_buffer_ms);
  return std::numeric_limits<double>::max();
}

uint64_t staleness_bound_us(uint64_t ms) noexcept {
  if (ms > std::numeric_limits<uint64_t>::max() / 1000) return std::numeric_limits<uint64_t>::max();
  return ms * 1000;
}

bool cb1_tripped(const PathView& p, const DispatchSettings& s, uint64_t now_us) noexcept {
  if (!p.report_present || !(p.avg_latency_ms > s.cb1_threshold_ms)) return false;
  if (s.staleness_us == 0) return true;
  const uint64_t age = now_us > p.report_received_us ? now_us - p.report_received_us : 0;
  return age < s.staleness_us;
}

namespace {

// No share above its path's room (a fraction of the stream): the excess goes to the paths
// with room left, in proportion to that room; what none has room for is spread over all in
// proportion to the shares as they were.
void cap_shares(std::vector<double>& w, const std::vector<double>& room) {
  const std::vector<double> before = w;
  double excess = 0.0, free = 0.0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] > room[i]) {
      excess += w[i] - room[i];
      w[i] = room[i];
    }
  }
  if (!(excess > kWaterEpsilon)) return;
  for (size_t i = 0; i < w.size(); ++i) free += std::max(room[i] - w[i], 0.0);
  const double given = std::min(excess, free);
  if (free > 0.0)
    for (size_t i = 0; i < w.size(); ++i) w[i] += given * std::max(room[i] - w[i], 0.0) / free;
  // Room filled by the excess is never overfilled: each path got at most its own room.
  const double left = excess - given;
  if (left > 0.0)
    for (size_t i = 0; i < w.size(); ++i) w[i] += left * before[i];
}

// The shares by value: usable rate over the stream's rate, water-filled by cost tier.
std::vector<double> shares_by_value(std::span<const ShareInput> r, bool cost_routing, uint64_t max_rate_bps) {
  const size_t n = r.size();
  std::vector<double> v(n, 0.0);
  if (max_rate_bps != 0) {
    // Not clamped at 1: a path that carries twice the stream counts twice one that carries it.
    const double m = double(max_rate_bps);
    for (size_t i = 0; i < n; ++i) v[i] = std::max(0.0, r[i].usable_bps / m);
  }
  bool tiers_differ = false;
  for (size_t i = 1; i < n; ++i) tiers_differ = tiers_differ || r[i].cost_tier != r[0].cost_tier;

  if (cost_routing && tiers_differ) {
    std::map<uint64_t, std::vector<size_t>> groups;  // ascending tier
    for (size_t i = 0; i < n; ++i) groups[r[i].cost_tier].push_back(i);
    double budget = 1.0;
    std::vector<double> w(n, 0.0);
    for (const auto& [tier, members] : groups) {
      double s = 0.0;
      for (size_t i : members) s += v[i];
      if (s <= kWaterEpsilon) continue;
      if (budget >= s) {
        for (size_t i : members) w[i] = v[i];
        budget -= s;
        if (budget <= kWaterEpsilon) break;
      } else {
        for (size_t i : members) w[i] = v[i] / s * budget;
        break;
      }
    }
    double sum = 0.0;
    for (double x : w) sum += x;
    if (sum > 0.0)
      for (double& x : w) x /= sum;
    return w;
  }
  double sum = 0.0;
  for (double x : v) sum += x;
  if (!(sum > 0.0)) return std::vector<double>(n, 0.0);
  for (double& x : v) x /= sum;
  return v;
}

}  // namespace

double stream_room_bps(const PathView& p) noexcept {
  const double f = p.fec_share > 0.0 ? p.fec_share : 0.0;
  return p.capacity_bps / (1.0 + f);
}

std::vector<double> compute_adaptive_shares(std::span<const ShareInput> r, bool cost_routing, uint64_t max_rate_bps) {
  if (r.empty()) return {};
  std::vector<double> w = shares_by_value(r, cost_routing, max_rate_bps);
  const auto total = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum;
  };
  if (!(total(w) > 0.0)) {
    // No path has a usable rate: every round trip is past the jitter buffer, so a resend has
    // time to arrive on none of them. The stream still goes out, and what each path can carry
    // of it is the measure left. Left at 0, the shares sent the whole stream to the first path
    // of the view while the others idled: in the lab a 6 Mbit/s cellular link took 90 % of
    // a 10 Mbit/s stream beside a 50 Mbit/s primary whose delay had risen by 400 ms, its
    // queue held its own round trip past the buffer, so it never got its usable rate back,
    // and 11-12 % of the stream was lost.
    std::vector<ShareInput> by_room(r.begin(), r.end());
    for (ShareInput& x : by_room) x.usable_bps = std::isfinite(x.max_bps) && x.max_bps > 0.0 ? x.max_bps : 0.0;
    w = shares_by_value(by_room, cost_routing, max_rate_bps);
    if (!(total(w) > 0.0)) return w;
  }
  std::vector<double> room(r.size(), 0.0);
  const double m = double(max_rate_bps);
  // No path needs room for more than the whole stream (NaN: no room).
  for (size_t i = 0; i < r.size(); ++i) room[i] = r[i].max_bps > 0.0 ? std::min(r[i].max_bps / m, 1.0) : 0.0;
  cap_shares(w, room);
  return w;
}

std::vector<size_t> sorted_path_view(std::span<const PathView> paths, std::span<const size_t> subset) {
  std::vector<size_t> out(subset.begin(), subset.end());
  std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) {
    if (paths[a].mac != paths[b].mac) return text_less(paths[a].mac, paths[b].mac);
    return text_less(paths[a].name, paths[b].name);
  });
  return out;
}

void sort_candidates_desc(std::span<const PathView> paths, std::vector<size_t>& idx) {
  // Insertion sort: an element passes its left neighbour only while its score is strictly
  // greater, which is stable and well defined for scores that are not numbers (a few
  // hundred paths at most).
  for (size_t i = 1; i < idx.size(); ++i)
    for (size_t j = i; j > 0 && paths[idx[j]].quality_score > paths[idx[j - 1]].quality_score; --j)
      std::swap(idx[j], idx[j - 1]);
}

uint64_t silence_bound_us(double rtt_ms) noexcept {
  const double four_rtt_us = rtt_ms > 0.0 && std::isfinite(rtt_ms) ? 4.0 * rtt_ms * 1000.0 : 0.0;
  return four_rtt_us > double(SILENCE_MIN_US) ? uint64_t(std::min(four_rtt_us, 60e6)) : SILENCE_MIN_US;
}

uint64_t quiet_bound_us(double rtt_ms, uint64_t ping_interval_us) noexcept {
  const double rtt_us = rtt_ms > 0.0 && std::isfinite(rtt_ms) ? rtt_ms * 1000.0 : 0.0;
  const double bound = std::max({1.5 * rtt_us, 3.0 * double(ping_interval_us), double(QUIET_MIN_US)});
  return uint64_t(std::min(bound, double(silence_bound_us(rtt_ms))));
}

void mark_silent_paths(std::span<PathView> paths, std::span<const uint64_t> last_reply_us, uint64_t now_us,
                       uint64_t ping_interval_us) {
  const size_t n = std::min(paths.size(), last_reply_us.size());
  std::vector<bool> silent(n, false), quiet(n, false);
  bool someone_answers = false, someone_on_time = false;
  for (size_t i = 0; i < n; ++i) {
    if (!paths[i].handshake_confirmed) continue;
    const uint64_t last = last_reply_us[i];
    const uint64_t age = now_us > last ? now_us - last : 0;
    silent[i] = last != 0 && age > silence_bound_us(paths[i].rtt_ms);
    quiet[i] = last != 0 && age > quiet_bound_us(paths[i].rtt_ms, ping_interval_us);
    if (!silent[i]) someone_answers = true;
    if (!quiet[i]) someone_on_time = true;
  }
  for (size_t i = 0; i < n; ++i) {
    paths[i].silent = someone_answers && silent[i];
    paths[i].quiet = someone_on_time && quiet[i];
  }
}

double unit_from_bits(uint64_t r) noexcept { return double(r >> 11) * 0x1.0p-53; }

namespace {

// A path that may carry the stream: what CB1's verdict weighs.
bool usable_for_stream(const PathView& p, const DispatchSettings& s) noexcept {
  if (!p.handshake_confirmed || cost_filtered(p, s) || p.silent) return false;
  return p.health == PathHealthState::Active || p.health == PathHealthState::PotentiallyFailed;
}

}  // namespace

bool cb1_stands_down(std::span<const PathView> paths, const std::vector<bool>& tripped, const DispatchSettings& s) {
  if (!(s.stream_need_bps > 0.0)) return false;
  // Holding a slow path back helps only while the others carry the stream: otherwise its
  // packets would queue on them until they are later than the slow path would have been.
  double clear = 0.0;
  for (size_t i = 0; i < paths.size(); ++i)
    if (usable_for_stream(paths[i], s) && !tripped[i]) clear += paths[i].capacity_bps;
  return clear < s.stream_need_bps;
}

std::vector<bool> held_apart_by_delay(std::span<const PathView> paths, const DispatchSettings& s) {
  std::vector<bool> held(paths.size(), false);
  if (!(s.delay_spread_ms < std::numeric_limits<double>::infinity())) return held;
  const auto known = [&](size_t i) { return usable_for_stream(paths[i], s) && paths[i].report_present; };
  double unknown_bps = 0.0;
  for (size_t i = 0; i < paths.size(); ++i)
    if (usable_for_stream(paths[i], s) && !paths[i].report_present) unknown_bps += paths[i].capacity_bps;
  const auto within = [&](size_t i, double base_ms) {
    return paths[i].avg_latency_ms >= base_ms && paths[i].avg_latency_ms <= base_ms + s.delay_spread_ms;
  };
  // Each group starts at one path's delay. A group that carries the stream without the paths
  // whose delay is not known yet takes it alone; else the fastest that carries it with them,
  // else the one that carries the most, and those paths then help it.
  struct Group {
    double base_ms;
    double bps;
  };
  std::vector<Group> groups;
  for (size_t j = 0; j < paths.size(); ++j) {
    if (!known(j)) continue;
    Group g{paths[j].avg_latency_ms, 0.0};
    for (size_t i = 0; i < paths.size(); ++i)
      if (known(i) && within(i, g.base_ms)) g.bps += paths[i].capacity_bps;
    groups.push_back(g);
  }
  if (groups.empty()) return held;
  const auto fastest_carrying = [&](double extra_bps) -> const Group* {
    const Group* best = nullptr;
    for (const Group& g : groups)
      if (g.bps + extra_bps >= s.stream_need_bps && (!best || g.base_ms < best->base_ms)) best = &g;
    return best;
  };
  const Group* pick = fastest_carrying(0.0);
  const bool alone = pick != nullptr;
  if (!pick) pick = fastest_carrying(unknown_bps);
  if (!pick) {
    pick = &groups.front();
    for (const Group& g : groups)
      if (g.bps > pick->bps || (g.bps == pick->bps && g.base_ms < pick->base_ms)) pick = &g;
  }
  // A FULL-tier path carries a whole copy, never a part: it is never held for its delay.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!usable_for_stream(paths[i], s) || paths[i].tx_mode == config::TxMode::Full) continue;
    held[i] = paths[i].report_present ? !within(i, pick->base_ms) : alone;
  }
  return held;
}

DispatchPlan plan_dispatch(std::span<const PathView> paths, const DispatchSettings& s, uint64_t now_us, double u) {
  DispatchPlan plan;
  std::vector<bool> tripped(paths.size(), false);
  for (size_t i = 0; i < paths.size(); ++i) tripped[i] = cb1_tripped(paths[i], s, now_us);
  if (cb1_stands_down(paths, tripped, s)) {
    tripped = held_apart_by_delay(paths, s);
    for (size_t i = 0; i < paths.size(); ++i)
      if (tripped[i]) plan.held_for_delay.push_back(i);
  }

  // CB1 exemption: when every candidate is held back, the one with the smallest delay (a
  // FULL-tier one if any) still carries the stream.
  std::vector<size_t> candidates;
  for (size_t i = 0; i < paths.size(); ++i) {
    const PathView& p = paths[i];
    if (!p.handshake_confirmed || cost_filtered(p, s) || p.health == PathHealthState::Demoted) continue;
    if (p.health == PathHealthState::Probing && p.tx_mode == config::TxMode::Adaptive) continue;
    candidates.push_back(i);
  }
  std::optional<size_t> exempt;
  const bool all_tripped =
      !candidates.empty() && std::all_of(candidates.begin(), candidates.end(), [&](size_t i) { return tripped[i]; });
  if (all_tripped) {
    const bool any_full = std::any_of(candidates.begin(), candidates.end(),
                                      [&](size_t i) { return paths[i].tx_mode == config::TxMode::Full; });
    for (size_t i : candidates) {
      if (any_full && paths[i].tx_mode != config::TxMode::Full) continue;
      if (!exempt || paths[i].avg_latency_ms < paths[*exempt].avg_latency_ms) exempt = i;
    }
  }
  const auto held = [&](size_t i) { return tripped[i] && exempt != i; };

  std::vector<size_t> adaptive, adaptive_silent;
  for (size_t i = 0; i < paths.size(); ++i) {
    const PathView& p = paths[i];
    if (!p.handshake_confirmed || cost_filtered(p, s)) continue;
    if (p.tx_mode == config::TxMode::Full) {
      if (p.health == PathHealthState::Demoted) continue;
      (held(i) ? plan.full_cb1_held : plan.full).push_back(i);
    } else if ((p.health == PathHealthState::Active || p.health == PathHealthState::PotentiallyFailed) && !held(i)) {
      (p.silent ? adaptive_silent : adaptive).push_back(i);
    }
  }
  if (adaptive.empty() && plan.full.empty()) {
    // No path in good standing that the server still answers on would carry the packet.
    // Losing every packet until a path is promoted again turns a degraded link into an
    // outage: the confirmed adaptive paths under probation (Probing, Demoted) carry the
    // stream meanwhile; those the server answers on come first, then those CB1 does not hold.
    std::vector<size_t> ranked[4];
    for (size_t i = 0; i < paths.size(); ++i) {
      const PathView& p = paths[i];
      if (!p.handshake_confirmed || cost_filtered(p, s) || p.tx_mode != config::TxMode::Adaptive) continue;
      if (p.health != PathHealthState::Probing && p.health != PathHealthState::Demoted) continue;
      ranked[(p.silent ? 2 : 0) + (tripped[i] ? 1 : 0)].push_back(i);
    }
    for (int k = 0; k < 4 && adaptive.empty(); ++k) {
      // A silent path in good standing still beats a silent one under probation.
      if (k == 2 && !adaptive_silent.empty()) break;
      adaptive = ranked[k];
    }
    plan.last_resort = !adaptive.empty();
  }
  // Only silent paths are left: they are all there is (the server answers on none of them
  // or on a path that cannot take data).
  if (adaptive.empty() && plan.full.empty()) adaptive = adaptive_silent;
  if (adaptive.empty()) return plan;

  const std::vector<size_t> view = sorted_path_view(paths, adaptive);
  std::vector<ShareInput> records;
  records.reserve(view.size());
  for (size_t i : view) records.push_back({paths[i].cost_tier, paths[i].usable_bps, stream_room_bps(paths[i])});
  const std::vector<double> shares = compute_adaptive_shares(records, s.cost_routing, s.stream_bps);
  double total = 0.0;
  for (double x : shares) total += x;

  size_t picked = view.front();
  if (total > 0.0 || std::isnan(total)) {
    double x = u * total;
    picked = view.back();
    for (size_t k = 0; k < std::min(view.size(), shares.size()); ++k) {
      x -= shares[k];
      if (x <= 0.0) {
        picked = view[k];
        break;
      }
    }
  } else {
    plan.shares_all_zero = true;
  }
  plan.adaptive_order.push_back(picked);
  for (size_t i : adaptive)
    if (!paths[i].quiet && (!plan.backup || paths[i].quality_score > paths[*plan.backup].quality_score)) plan.backup = i;
  std::vector<size_t> fallback;
  for (size_t i : adaptive)
    if (i != picked) fallback.push_back(i);
  sort_candidates_desc(paths, fallback);
  plan.adaptive_order.insert(plan.adaptive_order.end(), fallback.begin(), fallback.end());
  return plan;
}

DispatchOutcome execute_plan(const DispatchPlan& plan, std::span<const PathView> paths, const DispatchSettings& s,
                             const std::function<SendOutcome(size_t)>& send) {
  DispatchOutcome out;
  // The FULL tier is walked in table order (both lists keep it): a held path is reported
  // where it stands among the sends.
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  size_t held = 0;
  const auto report_held_before = [&](size_t limit) {
    for (; held < plan.full_cb1_held.size() && plan.full_cb1_held[held] < limit; ++held)
      if (debug) {
        const PathView& p = paths[plan.full_cb1_held[held]];
        LOG_DEBUG(kTarget, "CB1: OWD exceeds JB threshold, skipping dispatch",
                  {{"iface", p.name}, {"owd_ms", p.avg_latency_ms}, {"threshold", s.cb1_threshold_ms}});
      }
  };
  bool sufficient = false;
  for (size_t i : plan.full) {
    report_held_before(i);
    switch (send(i)) {
      case SendOutcome::Ok:
        out.full_accepted.push_back(i);
        // Only a copy that was taken can stand in for the adaptive one.
        if (paths[i].quality_score >= s.min_primary_quality) sufficient = true;
        break;
      case SendOutcome::Full:
        LOG_DEBUG(kTarget, "FULL-tier channel full — dropping (sibling copy carries it)", {{"iface", paths[i].name}});
        break;
      case SendOutcome::Disconnected:
        LOG_WARN(kTarget, "queue_packet failed — channel disconnected", {{"iface", paths[i].name}});
        break;
    }
  }
  report_held_before(paths.size());
  if (sufficient || plan.adaptive_order.empty()) return out;
  if (plan.shares_all_zero)
    LOG_DEBUG(kTarget, "weighted_random_select: total share <= 0, falling back to first interface");
  for (size_t i : plan.adaptive_order) {
    if (send(i) == SendOutcome::Ok) {
      out.adaptive_accepted = i;
      // A path whose answers are overdue may be dead or stalled: one that answers carries
      // the packet too, so it is not lost while the silence is not yet certain.
      if (paths[i].quiet && plan.backup && *plan.backup != i && send(*plan.backup) == SendOutcome::Ok)
        out.backup_accepted = plan.backup;
      return out;
    }
  }
  LOG_DEBUG(kTarget, "adaptive dispatch dropped — all eligible channels full");
  return out;
}

}  // namespace corvane::dispatch
