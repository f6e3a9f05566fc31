#include "client/controller/probe_bw_scheduler.hpp"

#include <limits>

#include "common/saturating.hpp"

namespace corvane::probe_bw_scheduler {

uint64_t duration_us(double seconds) noexcept {
  if (!(seconds > 0.0)) return 0;
  const double us = seconds * 1e6;
  if (us >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(us);
}

ProbeBwScheduler::ProbeBwScheduler(bool enabled, double rest_s, double duration_s, uint64_t now_us)
    : enabled_(enabled),
      rest_started_us_(now_us),
      rest_us_(duration_us(rest_s)),
      grant_limit_us_(duration_us(2.0 * duration_s)) {}

ProbeGrant ProbeBwScheduler::add_path(const std::string& name) {
  ProbeGrant g;
  for (Entry& e : paths_) {
    if (e.name == name) {
      e.grant.reset();  // the old path's grant is idle on its way out
      e.grant = g;
      return g;
    }
  }
  paths_.push_back({name, g});
  return g;
}

void ProbeBwScheduler::remove_path(std::string_view name) {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i].name != name) continue;
    if (current_) {
      if (i == *current_) {
        current_.reset();
        grant_started_us_.reset();
      } else if (i < *current_) {
        --*current_;
      }
    }
    paths_[i].grant.reset();  // a grant never outlives its place in the rotation
    paths_.erase(paths_.begin() + std::ptrdiff_t(i));
    return;
  }
}

void ProbeBwScheduler::start_rest(uint64_t now_us) {
  current_.reset();
  grant_started_us_.reset();
  rest_started_us_ = now_us;
}

void ProbeBwScheduler::rest_or_grant(uint64_t now_us, const std::function<bool(const std::string&)>& eligible) {
  if (since(now_us, rest_started_us_) < rest_us_) return;
  for (size_t k = 0; k < paths_.size(); ++k) {
    if (!eligible(paths_[k].name)) continue;
    (void)paths_[k].grant.grant();  // a byte that is not idle is passed over once it is
    current_ = k;
    grant_started_us_ = now_us;
    return;
  }
  start_rest(now_us);
}

void ProbeBwScheduler::advance(uint64_t now_us, const std::function<bool(const std::string&)>& eligible) {
  const size_t j = current_ ? *current_ + 1 : 0;
  if (j >= paths_.size()) {
    start_rest(now_us);
    rest_or_grant(now_us, eligible);
    return;
  }
  current_ = j;
  grant_started_us_.reset();
  // Try j.
  if (paths_[j].grant.load() != ProbeGrant::kIdle) return;
  if (eligible(paths_[j].name)) {
    (void)paths_[j].grant.grant();
    grant_started_us_ = now_us;
    return;
  }
  // Skipped: the next entry becomes current without a try; the next tick finds its grant
  // idle and moves past it.
  const size_t next = j + 1;
  if (next >= paths_.size()) start_rest(now_us);
  else current_ = next;
}

std::optional<uint64_t> ProbeBwScheduler::next_due_us() const noexcept {
  if (!enabled_ || paths_.empty()) return std::nullopt;
  if (!current_) return sat::add(rest_started_us_, rest_us_);
  if (paths_[*current_].grant.load() == ProbeGrant::kIdle) return 0;
  if (grant_started_us_) return sat::add(*grant_started_us_, grant_limit_us_);
  return std::nullopt;
}

void ProbeBwScheduler::tick(uint64_t now_us, const std::function<bool(const std::string&)>& eligible) {
  if (!enabled_ || paths_.empty()) return;
  if (!current_) {
    rest_or_grant(now_us, eligible);
    return;
  }
  ProbeGrant& g = paths_[*current_].grant;
  if (g.load() == ProbeGrant::kIdle) {
    advance(now_us, eligible);
    return;
  }
  if (grant_started_us_ && since(now_us, *grant_started_us_) >= grant_limit_us_) {
    g.reset();  // revoked: an overrunning or never-taken grant goes back to idle
    advance(now_us, eligible);
  }
}

}  // namespace corvane::probe_bw_scheduler
