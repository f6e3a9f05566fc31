#include "client/controller/retransmit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace corvane::retx {

namespace {

// Among the paths `eligible` admits (and not `exclude`, and within `frontier`): the highest
// quality score, the last on a tie; a silent path only when no other qualifies.
template <typename Eligible>
std::optional<size_t> best_path(std::span<const dispatch::PathView> paths, std::optional<std::string_view> exclude,
                                std::optional<uint64_t> frontier, Eligible eligible) {
  // A path the server no longer answers on would lose the resend as it lost the original:
  // it is chosen only when no other path qualifies.
  for (const bool take_silent : {false, true}) {
    std::optional<size_t> choice;
    for (size_t i = 0; i < paths.size(); ++i) {
      const dispatch::PathView& p = paths[i];
      if (exclude && p.name == *exclude) continue;
      if (!p.handshake_confirmed || !eligible(p)) continue;
      if (frontier && p.cost_tier > *frontier) continue;
      if (p.silent != take_silent) continue;
      // "Not greater" replaces, so the last of equal scores wins and a score that is not a
      // number never holds on to the choice.
      if (!choice || !(paths[*choice].quality_score > p.quality_score)) choice = i;
    }
    if (choice) return choice;
  }
  return std::nullopt;
}

// A path under probation for resends: Demoted, or Probing unless it is a FULL-tier path.
bool on_probation(const dispatch::PathView& p) noexcept {
  return p.health == dispatch::PathHealthState::Demoted ||
         (p.health == dispatch::PathHealthState::Probing && p.tx_mode != config::TxMode::Full);
}

}  // namespace

std::optional<size_t> pick_resend_path(std::span<const dispatch::PathView> paths,
                                       std::optional<std::string_view> exclude, std::optional<uint64_t> frontier) {
  return best_path(paths, exclude, frontier, [](const dispatch::PathView& p) { return !on_probation(p); });
}

double expected_owd_ms(const dispatch::PathView& path) noexcept {
  return path.report_present ? path.avg_latency_ms : path.rtt_ms * 0.5;
}

double fastest_owd_ms(std::span<const dispatch::PathView> paths) noexcept {
  double fastest = 0.0;
  for (const dispatch::PathView& p : paths) {
    const double owd = expected_owd_ms(p);
    // No sample yet, or not a number: no figure.
    if (!p.handshake_confirmed || !(owd > 0.0)) continue;
    if (fastest == 0.0 || owd < fastest) fastest = owd;
  }
  return fastest;
}

LatenessCheck too_late(const dispatch::PathView& path, uint64_t enqueued_us, uint64_t now_us,
                       uint64_t jitter_buffer_ms, double behind_owd_ms) noexcept {
  LatenessCheck c;
  c.packet_age_ms = (now_us > enqueued_us ? now_us - enqueued_us : 0) / 1000;
  c.target_owd_ms = expected_owd_ms(path);
  // A delay that is not a number cannot show the resend is late; nor can a buffer of 0,
  // which leaves its length to the server and so is not known here.
  c.too_late = jitter_buffer_ms != 0 &&
               double(c.packet_age_ms) + c.target_owd_ms >= double(jitter_buffer_ms) + behind_owd_ms;
  return c;
}

bool last_chance(const dispatch::PathView& path, uint64_t enqueued_us, uint64_t now_us, uint64_t jitter_buffer_ms,
                 double behind_owd_ms, double slowest_rtt_ms) noexcept {
  if (!(slowest_rtt_ms > 0.0) || !std::isfinite(slowest_rtt_ms)) return false;
  const uint64_t again_us = uint64_t(kSecondRequestRttFactor * slowest_rtt_ms * 1000.0);
  return too_late(path, enqueued_us, now_us + again_us, jitter_buffer_ms, behind_owd_ms).too_late;
}

double slowest_rtt_ms(std::span<const dispatch::PathView> paths) noexcept {
  double slowest = 0.0;
  for (const dispatch::PathView& p : paths)
    if (p.handshake_confirmed && !p.silent && p.rtt_ms > slowest && std::isfinite(p.rtt_ms)) slowest = p.rtt_ms;
  return slowest;
}

bool RetransmitThrottle::throttled(uint32_t seq, uint64_t now_us) const {
  const auto it = last_.find(seq);
  if (it == last_.end()) return false;
  const uint64_t elapsed = now_us > it->second ? now_us - it->second : 0;
  return elapsed < RETRANSMIT_THROTTLE_US;
}

void RetransmitThrottle::prune(uint64_t now_us, uint64_t horizon_us) {
  std::erase_if(last_, [&](const auto& kv) { return (now_us > kv.second ? now_us - kv.second : 0) >= horizon_us; });
}

std::vector<size_t> resend_candidates(std::span<const dispatch::PathView> paths, std::optional<std::string_view> carrier,
                                      std::optional<uint64_t> frontier) {
  struct Ranked {
    bool probation, unanswered, beyond, silent, carried;
    double score;
    size_t index;
  };
  std::vector<Ranked> ranked;
  for (size_t i = 0; i < paths.size(); ++i) {
    const dispatch::PathView& p = paths[i];
    if (!p.handshake_confirmed) continue;
    const bool probation = on_probation(p);
    if (probation && p.tx_mode != config::TxMode::Adaptive) continue;
    // A score that is not a number ranks below every other.
    const double score = std::isnan(p.quality_score) ? -std::numeric_limits<double>::infinity() : p.quality_score;
    ranked.push_back({probation, p.silent || p.quiet, frontier && p.cost_tier > *frontier, p.silent,
                      carrier && p.name == *carrier, score, i});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.probation != b.probation) return !a.probation;
    if (a.unanswered != b.unanswered) return !a.unanswered;
    if (a.beyond != b.beyond) return !a.beyond;
    if (a.silent != b.silent) return !a.silent;
    if (a.carried != b.carried) return !a.carried;
    if (a.score != b.score) return a.score > b.score;
    return a.index > b.index;
  });
  std::vector<size_t> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(r.index);
  return out;
}

namespace {

// A path fit for a resend's second copy: confirmed, neither under probation nor unanswered,
// and within the cost frontier. A second copy is a spare: it never opens a closed tier or
// loads a path the stream already doubts.
bool takes_second_copy(const dispatch::PathView& p, std::optional<uint64_t> frontier) noexcept {
  return p.handshake_confirmed && !on_probation(p) && !p.silent && !p.quiet && !(frontier && p.cost_tier > *frontier);
}

}  // namespace

RequestResult RetransmitService::serve_one(const Request& request, std::span<const dispatch::PathView> paths,
                                           uint64_t now_us, uint64_t jitter_buffer_ms, double behind_owd_ms,
                                           const Spares& spares, const Hooks& hooks, LatenessCheck& late,
                                           uint32_t& copies) {
  copies = 0;
  const uint32_t seq = request.seq;
  if (throttle_.throttled(seq, now_us)) return RequestResult::Throttled;
  const std::optional<uint64_t> enqueued = hooks.enqueued_us(seq);
  if (!enqueued) return RequestResult::NotInHistory;
  const std::optional<std::string_view> carrier = hooks.carrier ? hooks.carrier(seq) : std::nullopt;
  // The first path on which the resend still arrives in time: the best one may be too slow
  // where another is not, and the path that lost the packet is asked last.
  const std::vector<size_t> order = resend_candidates(paths, carrier, frontier_);
  if (order.empty()) return RequestResult::NoPath;
  std::optional<size_t> path;
  size_t k = 0;
  for (; k < order.size() && !path; ++k) {
    const LatenessCheck c = too_late(paths[order[k]], *enqueued, now_us, jitter_buffer_ms, behind_owd_ms);
    // When no path is in time, the best one's figures are reported.
    if (k == 0 || !c.too_late) late = c;
    if (!c.too_late) path = order[k];
  }
  if (!path) return RequestResult::TooLate;
  // A refused copy leaves the number unthrottled: the next request for it is served again.
  if (!hooks.send(*path, seq)) return RequestResult::Refused;
  throttle_.mark(seq, now_us);
  copies = 1;
  if (request.proactive || !spares.allowed ||
      !last_chance(paths[*path], *enqueued, now_us, jitter_buffer_ms, behind_owd_ms, spares.slowest_rtt_ms))
    return RequestResult::Sent;
  // The next path in the order that is fit and still in time takes the spare. The order puts
  // every path in good standing first, so past a chosen path that is not, none is left.
  for (; k < order.size(); ++k) {
    const dispatch::PathView& p = paths[order[k]];
    if (!takes_second_copy(p, frontier_) || too_late(p, *enqueued, now_us, jitter_buffer_ms, behind_owd_ms).too_late)
      continue;
    if (hooks.send(order[k], seq)) ++copies;
    break;
  }
  return RequestResult::Sent;
}

uint32_t RetransmitService::serve(std::span<const dispatch::PathView> paths, uint64_t now_us,
                                  uint64_t jitter_buffer_ms, const Hooks& hooks) {
  // Counted from the intake alone, the buffer's length dropped resends the server still
  // held a place for: in the lab's squeeze every datagram lost in a run was a resend refused
  // at 222-298 ms of age on a 300 ms buffer, for a path 54-143 ms from the server.
  const double behind_owd = fastest_owd_ms(paths);
  // While a path's answers are overdue or have stopped, the others are taking its share and
  // the resends of what it lost: a spare copy would take room they need.
  const Spares spares{std::none_of(paths.begin(), paths.end(),
                                   [](const dispatch::PathView& p) { return p.handshake_confirmed && (p.silent || p.quiet); }),
                      slowest_rtt_ms(paths)};
  uint32_t accepted = 0;
  for (;;) {
    std::optional<Request> request = std::exchange(carried_, std::nullopt);
    if (!request) request = hooks.next_request();
    if (!request) return accepted;
    if (budget_ != 0 && accepted >= budget_) {
      carried_ = request;
      return accepted;
    }
    LatenessCheck late;
    uint32_t copies = 0;
    const RequestResult r =
        serve_one(*request, paths, now_us, jitter_buffer_ms, behind_owd, spares, hooks, late, copies);
    accepted += copies;
    if (hooks.on_result) hooks.on_result(request->seq, r, late);
  }
}

}  // namespace corvane::retx
