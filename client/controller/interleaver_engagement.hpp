#pragma once
// Interleaving spreads a path's packets and repairs over time so that a loss burst hits many
// FEC blocks a little instead of one badly; it costs delay and pays off when one path carries
// the whole stream. It is engaged on a path once that path has been the only sendable path
// for a dwell time, and only in sessions that never had two sendable paths at once. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::interleaver_engagement {

class SoleSendableDwell {
 public:
  explicit SoleSendableDwell(uint64_t dwell_us) : dwell_us_(dwell_us) {}
  // One pass with `sendable_count` sendable paths: whether the sole path's interleaver is
  // engaged now.
  bool update(uint64_t now_us, size_t sendable_count);

  // While the dwell runs, the instant it fires if the sole path stays sendable.
  std::optional<uint64_t> due_us() const noexcept;

  bool multipath_seen() const noexcept { return multipath_seen_; }
  bool running() const noexcept { return running_since_.has_value(); }
  bool fired() const noexcept { return fired_; }

 private:
  uint64_t dwell_us_;
  bool multipath_seen_ = false;
  std::optional<uint64_t> running_since_;  // Running(since)
  bool fired_ = false;                     // Fired
};

}  // namespace corvane::interleaver_engagement
