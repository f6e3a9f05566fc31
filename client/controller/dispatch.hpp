#pragma once
// Packet dispatch, as a decision: which paths get a copy of one input packet. Every packet
// goes to each eligible FULL-tier path, plus at most one adaptive path picked at random with
// weights from its usable rate (water-filled by cost tier when cost routing is on). Pure:
// paths are plain views, time and the random draw are arguments, sending is a callback.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/config/types.hpp"

namespace corvane::dispatch {

enum class PathHealthState : uint8_t { Active = 0, PotentiallyFailed = 1, Probing = 2, Demoted = 3 };

// What dispatch reads of one path.
struct PathView {
  std::string name;
  std::string mac;
  bool handshake_confirmed = false;
  config::TxMode tx_mode = config::TxMode::Adaptive;
  PathHealthState health = PathHealthState::Active;
  uint64_t cost_tier = 0;
  // The server's latest congestion report for the path, as copied by the loop.
  bool report_present = false;
  double avg_latency_ms = 0.0;
  uint64_t report_received_us = 0;
  double quality_score = 5.0;  // 0.0 to 5.0
  double usable_bps = 0.0;
  // What the path can carry (its rate, or what it carried when that is lower), and the
  // share of FEC it adds on top of the stream it is given. Infinite: not known, no limit.
  double capacity_bps = std::numeric_limits<double>::infinity();
  double fec_share = 0.0;
  double rtt_ms = 0.0;  // the smoothed RTT as last copied by the loop (0: no sample)
  // The server has stopped answering on this path (see `silence_bound_us`) while it still
  // answers on another: the link most likely drops everything, so the path carries no
  // adaptive copy and no resend until an answer comes back.
  bool silent = false;
  // The path's answers are overdue (see `quiet_bound_us`) while another path still hears the
  // server: not yet silent, but what it was given since its last answer may be lost. Its
  // adaptive copies get a second copy on a path that answers, and the copies it took since
  // its last answer are sent again elsewhere.
  bool quiet = false;
};

// A path's server answers (feedback and the replies to its RTT probes, normally several per
// 100 ms) have stopped for this long: 4 round trips, at least 500 ms.
inline constexpr uint64_t SILENCE_MIN_US = 500'000;
uint64_t silence_bound_us(double rtt_ms) noexcept;
// A path is answered several times per ping interval (its pings' replies, the server's
// Feedback): three missed pings, or one and a half round trips, at least 100 ms, at most the
// silence bound, and the answers are overdue.
inline constexpr uint64_t QUIET_MIN_US = 100'000;
uint64_t quiet_bound_us(double rtt_ms, uint64_t ping_interval_us) noexcept;
// Marks the silent and the quiet paths: confirmed, answered before, no answer within the
// bound at `now_us`, and some other confirmed path answered within its own bound.
// `last_reply_us[i]` is path i's last answer (0: none yet).
void mark_silent_paths(std::span<PathView> paths, std::span<const uint64_t> last_reply_us, uint64_t now_us,
                       uint64_t ping_interval_us = 50'000);

struct DispatchSettings {
  double cb1_threshold_ms = 0.0;  // largest finite double: CB1 never trips
  uint64_t staleness_us = 0;      // 0: reports never go stale
  double min_primary_quality = 2.0;
  bool cost_routing = false;               // cost router enabled
  std::optional<uint64_t> frontier;        // the cost router's frontier, when it has one
  // The stream's rate in pacing units, the scale of the shares and of the paths' room.
  uint64_t stream_bps = 0;
  // The stream's rate with its FEC share. While the paths that CB1 leaves alone cannot carry
  // that much, CB1 holds no path back (0: always enough).
  double stream_need_bps = 0.0;
  // The most the server's one-way delays of the paths carrying the stream may differ by (the
  // jitter buffer): a part sent over a path slower than the rest by more arrives behind them.
  // Infinite: no bound.
  double delay_spread_ms = std::numeric_limits<double>::infinity();
};

// CB1 threshold from the configured ratio: ratio x jitter buffer, or "never" for ratio <= 0.
double cb1_threshold_ms(double owd_circuit_breaker_ratio, uint64_t jitter_buffer_ms) noexcept;
// Staleness bound in µs from milliseconds, saturating.
uint64_t staleness_bound_us(uint64_t owd_staleness_timeout_ms) noexcept;

bool cb1_tripped(const PathView& p, const DispatchSettings& s, uint64_t now_us) noexcept;
// CB1 holds no path back while the usable paths it leaves alone (`tripped`: its verdict per
// path) cannot carry the stream with its FEC share.
bool cb1_stands_down(std::span<const PathView> paths, const std::vector<bool>& tripped, const DispatchSettings& s);
// Which paths to hold back once CB1 stands down. The stream is not split across paths whose
// delays differ by more than `delay_spread_ms`: the part on the slower ones would arrive
// behind the rest and be lost, while the whole of it late by the slow path's delay is only a
// shift the jitter buffer absorbs. Of the groups of usable paths whose delays lie within the
// bound of each other, the fastest that carries the stream with its FEC takes it, else the
// one that carries the most; the adaptive paths outside it are held (a FULL-tier path sends
// a whole copy, so it splits nothing). A path without a delay report yet is held when a group
// carries the stream without it, else it helps that group.
std::vector<bool> held_apart_by_delay(std::span<const PathView> paths, const DispatchSettings& s);

// Shares of the adaptive paths (records already in view order): all 0, or summing to 1.
// Each path's value is its usable rate over the stream's rate (no upper clamp), water-filled
// by cost tier when cost routing is on. No path is then given more of the stream than its
// `max_bps`: the excess goes to the others in proportion to the room they have left, and
// what none has room for stays with the paths in proportion to their shares. When no path
// has a usable rate, the shares follow each path's `max_bps` instead (an unbounded one counts
// as nothing known); all 0 only when that gives nothing either.
struct ShareInput {
  uint64_t cost_tier = 0;
  double usable_bps = 0.0;
  double max_bps = std::numeric_limits<double>::infinity();  // what the path can carry of the stream
};
std::vector<double> compute_adaptive_shares(std::span<const ShareInput> records, bool cost_routing,
                                            uint64_t max_rate_bps);
// The most of the stream a path may be given: what it can carry, less the FEC it adds.
double stream_room_bps(const PathView& p) noexcept;

// Indices of `paths` sorted by MAC text, ties by name (byte order).
std::vector<size_t> sorted_path_view(std::span<const PathView> paths, std::span<const size_t> subset);
// Stable sort of `idx` by quality score, highest first; a score that is not a number never
// moves ahead of another.
void sort_candidates_desc(std::span<const PathView> paths, std::vector<size_t>& idx);

// The decision for one packet.
struct DispatchPlan {
  std::vector<size_t> full;            // FULL-tier paths that get a copy, table order
  std::vector<size_t> full_cb1_held;   // FULL-tier paths held back by CB1
  std::vector<size_t> adaptive_order;  // weighted pick first, then the fallbacks by quality
  bool shares_all_zero = false;        // the pick fell back to the first path of the view
  bool last_resort = false;            // no path in good standing: paths under probation carry it
  // Adaptive paths held back so the stream is not split across delays the jitter buffer
  // cannot hold (see `held_apart_by_delay`), view order.
  std::vector<size_t> held_for_delay;
  // The adaptive path that answers, best score first, that takes a second copy when the
  // adaptive copy lands on a quiet path.
  std::optional<size_t> backup;
};

// `u` is a uniform draw in [0, 1).
DispatchPlan plan_dispatch(std::span<const PathView> paths, const DispatchSettings& s, uint64_t now_us, double u);

enum class SendOutcome { Ok, Full, Disconnected };

struct DispatchOutcome {
  std::vector<size_t> full_accepted;
  std::optional<size_t> adaptive_accepted;
  std::optional<size_t> backup_accepted;
};

// Sends the plan's copies through `send` (index of the path) and logs what was refused.
// The adaptive copy is skipped when a FULL-tier path that accepted its copy reaches the
// primary-quality floor; a path that refused (or was held back) suppresses nothing, so a
// packet never goes nowhere while some usable path would take it.
DispatchOutcome execute_plan(const DispatchPlan& plan, std::span<const PathView> paths, const DispatchSettings& s,
                             const std::function<SendOutcome(size_t)>& send);

// The dispatch loop queues copies on the paths without waking them and wakes them once per
// run of input: when the input channel holds nothing more (`input_waiting` 0), or after
// MAX_QUIET_PACKETS packets while the input keeps a backlog, so a path never waits for
// more than a short run. `quiet_packets` counts the packets dispatched since the last wake.
inline constexpr uint32_t MAX_QUIET_PACKETS = 8;
constexpr bool wake_paths_now(size_t input_waiting, uint32_t quiet_packets) noexcept {
  return input_waiting == 0 || quiet_packets >= MAX_QUIET_PACKETS;
}

// A uniform double in [0, 1) from 53 bits of one 64-bit draw.
double unit_from_bits(uint64_t r) noexcept;

}  // namespace corvane::dispatch
