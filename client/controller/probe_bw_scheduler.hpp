#pragma once
// Hands out permission for bandwidth and round-trip probes, one path at a time, in the order
// the paths were added, with a rest period after each round. Probes of two paths of one
// device at once would disturb each other's measurements. Talks to the paths only through
// their ProbeGrant bytes; time is an argument.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shared/path_shared.hpp"

namespace corvane::probe_bw_scheduler {

using sender::ProbeGrant;

// Seconds to µs for the scheduler's durations: negative or not-a-number counts as 0, huge
// values saturate.
uint64_t duration_us(double seconds) noexcept;

class ProbeBwScheduler {
 public:
  ProbeBwScheduler(bool enabled, double rest_s, double duration_s, uint64_t now_us);

  // A fresh idle grant for `name`: appended, or replacing the grant of an entry of that name
  // (which keeps its place in the rotation).
  ProbeGrant add_path(const std::string& name);
  void remove_path(std::string_view name);
  // One pass. `eligible(name)` says whether the path may probe now.
  void tick(uint64_t now_us, const std::function<bool(const std::string&)>& eligible);

  // When tick acts next without anything else changing: the end of the rest, the limit of
  // the running grant, or at once when the current entry's grant is idle (a probe ended, or
  // an entry skipped). None while a grant waits for its path to release it, and when off.
  std::optional<uint64_t> next_due_us() const noexcept;

  std::optional<size_t> current() const noexcept { return current_; }
  std::optional<uint64_t> grant_started_us() const noexcept { return grant_started_us_; }
  uint64_t rest_started_us() const noexcept { return rest_started_us_; }
  size_t size() const noexcept { return paths_.size(); }
  const std::string& name_at(size_t i) const { return paths_[i].name; }
  const ProbeGrant& grant_at(size_t i) const { return paths_[i].grant; }

 private:
  struct Entry {
    std::string name;
    ProbeGrant grant;
  };
  static uint64_t since(uint64_t now_us, uint64_t t) noexcept { return now_us > t ? now_us - t : 0; }
  void rest_or_grant(uint64_t now_us, const std::function<bool(const std::string&)>& eligible);
  void start_rest(uint64_t now_us);
  void advance(uint64_t now_us, const std::function<bool(const std::string&)>& eligible);

  bool enabled_;
  std::vector<Entry> paths_;
  std::optional<size_t> current_;
  std::optional<uint64_t> grant_started_us_;
  uint64_t rest_started_us_;
  uint64_t rest_us_;
  uint64_t grant_limit_us_;
};

}  // namespace corvane::probe_bw_scheduler
