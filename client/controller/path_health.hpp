#pragma once
// How far the controller trusts one path: Active (full member), PotentiallyFailed
// (degrading, still used), Probing (out of the adaptive share, tested with filler) and
// Demoted (parked until its re-probe time, which grows 60, 120, 300, 600 s with repeated
// demotions). Driven once per pass by the dispatch loop; an evaluation happens only when the
// server sent something new about the path. Pure: time and the path's figures are arguments;
// transitions are logged under corvane_client::path_health and reported to the caller.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/controller/dispatch.hpp"
#include "client/path/loss_window.hpp"
#include "common/config/client_config.hpp"

namespace corvane::path_health {

using dispatch::PathHealthState;

inline constexpr uint32_t SCORE_WARMUP_EVALUATIONS = 20;
// The fewest lost packets in the loss window that count as a degradation. The window of a path
// that carries a few dozen packets a second stands on its latest second or so and is read at
// every Feedback, so one pair of losses on a 2 % link would hold through most of the ten
// evaluations a degradation needs; three are rare there, and a link that loses a fifth shows
// them in most windows.
inline constexpr uint64_t DEGRADATION_MIN_LOST = 3;
inline constexpr uint64_t PF_MAX_DWELL_US = 5'000'000;
inline constexpr uint64_t PROBING_MIN_DWELL_US = 3'000'000;
inline constexpr uint64_t PROBING_MAX_DWELL_US = 15'000'000;
inline constexpr std::array<double, 4> DEMOTED_REPROBE_LADDER_S{60.0, 120.0, 300.0, 600.0};

std::string_view state_name(PathHealthState s) noexcept;  // "Active", "PotentiallyFailed", ...
inline bool usable(PathHealthState s) noexcept { return uint8_t(s) < 2; }

// What one evaluation reads of the path and the pass.
struct EvalInputs {
  uint64_t last_feedback_us = 0;  // the path's last server feedback (0: none)
  bool report_present = false;    // a congestion report was seen on the path
  uint64_t report_received_us = 0;
  std::optional<double> owd_ms{}; // the report's average one-way delay when fresh
  config::TxMode tx_mode = config::TxMode::Adaptive;
  double rtt_ms = 0.0;            // snapshots of the path's statistics
  double loss_ratio = 0.0;         // the latest Feedback's
  // The packets counted and lost over the latest Feedbacks that together counted enough of
  // the path's data (see sender::LossWindow): a Feedback of a path that carries fillers only
  // reads 0 % whatever its link loses, as do most of one that carries a few packets. On a
  // busy path the window is its latest Feedback. By default measured and clean.
  sender::LossWindow::Figure loss_window{.counted = sender::LossWindow::kEnoughCounted};
  bool suppressed = false;        // the path set changed recently: loss does not count
  double score = 0.0;             // the path's quality score
  double max_score = 0.0;         // the best score of the pass
  bool keep_one = false;          // the CB3 keep-one path of the pass
  // The other usable paths cannot carry the stream without this one: it stays in use (it
  // may be PotentiallyFailed, but neither CB3 nor its degradation takes it to Probing).
  bool keep_usable = false;
};

class PathHealth {
 public:
  PathHealth(const config::QualityScoringConfig& cfg, std::string iface, uint64_t jitter_buffer_ms, uint64_t now_us);

  PathHealthState state() const noexcept { return state_; }
  uint64_t state_since_us() const noexcept { return state_since_us_; }
  double baseline_rtt_ms() const noexcept { return baseline_rtt_ms_; }
  bool baseline_valid() const noexcept { return baseline_valid_; }
  uint32_t degradation_cycles() const noexcept { return degradation_cycles_; }
  uint32_t probe_good_count() const noexcept { return probe_good_count_; }
  uint32_t demotion_level() const noexcept { return demotion_level_; }
  uint32_t evaluations() const noexcept { return evaluations_; }
  uint32_t owd_streak() const noexcept { return owd_streak_; }
  uint64_t last_evaluated_us() const noexcept { return last_evaluated_us_; }
  double owd_threshold_ms() const noexcept { return owd_threshold_ms_; }

  // A wire-liveness failure parks the path at once (nothing happens when it is parked).
  void force_to_demoted(uint64_t now_us, std::string_view reason);
  // The only path that still hears the server is never left out of use.
  void promote_sole_survivor(uint64_t now_us, double rtt_ms);
  // One gated evaluation; false when nothing new arrived since the last one.
  bool evaluate(uint64_t now_us, const EvalInputs& in);

 private:
  uint64_t time_in_state(uint64_t now_us) const noexcept;
  void enter(PathHealthState s, uint64_t now_us);
  void promote(uint64_t now_us);
  uint64_t demoted_wait_us() const noexcept;

  config::QualityScoringConfig cfg_;
  std::string iface_;
  uint64_t state_since_us_;
  uint64_t jitter_buffer_ms_;
  double owd_threshold_ms_;
  double baseline_rtt_ms_ = 0.0;
  bool baseline_valid_ = false;
  uint32_t degradation_cycles_ = 0;
  uint32_t probe_good_count_ = 0;
  uint32_t demotion_level_ = 0;
  uint32_t evaluations_ = 0;
  uint32_t owd_streak_ = 0;
  uint64_t last_evaluated_us_ = 0;
  PathHealthState state_ = PathHealthState::Active;
};

// The OWD sample of a path: its report's average latency while the report is younger than
// the staleness bound (0: never stale).
std::optional<double> owd_sample(bool report_present, uint64_t report_received_us, double avg_latency_ms,
                                 uint64_t now_us, uint64_t staleness_us) noexcept;

// The CB3 keep-one path among the candidates (in table order): when every usable path that
// holds a congestion report is above the OWD threshold, the one with the smallest delay
// (first among equals) keeps carrying data; otherwise none.
struct KeepOneCandidate {
  PathHealthState state = PathHealthState::Active;
  bool report_present = false;
  double avg_latency_ms = 0.0;
};
std::optional<size_t> keep_one_path(std::span<const KeepOneCandidate> paths, double owd_demotion_ratio,
                                    uint64_t jitter_buffer_ms) noexcept;

// Keep enough: the fast demotion demotes no path while the usable paths whose fresh one-way
// delay is not over the threshold (`owd_ms` none: no fresh sample) cannot carry what the
// stream needs, `need_bps` (0: always enough). Demoting one then would only pile its share
// onto the others until their delay is worse than its own.
struct KeepEnoughCandidate {
  PathHealthState state = PathHealthState::Active;
  std::optional<double> owd_ms;
  double capacity_bps = 0.0;
};
bool keep_enough(std::span<const KeepEnoughCandidate> paths, double owd_demotion_ratio, uint64_t jitter_buffer_ms,
                 double need_bps) noexcept;

// Whether each usable path must stay in use: the other usable paths (`capacity_bps`
// summed) cannot carry `need_bps` without it. Paths not usable are never kept.
std::vector<bool> keep_in_use(std::span<const KeepEnoughCandidate> paths, double need_bps);

}  // namespace corvane::path_health
