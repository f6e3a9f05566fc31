#pragma once
// Handshake supervision and the feedback watchdog, as decisions. A path whose handshake is
// not confirmed within `handshake_timeout_s`, or whose server feedback has been silent for
// more than 5 s, is removed by the dispatch loop; an identity whose handshakes keep timing
// out is refused re-adds along a growing back-off ladder (60, 120, 300, 600 s at the default
// base) until one of its handshakes succeeds. Pure: time is an argument, nothing is logged.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::supervision {

inline constexpr std::array<uint64_t, 4> HANDSHAKE_BACKOFF_LADDER_S{60, 120, 300, 600};
inline constexpr int64_t FEEDBACK_TIMEOUT_US = 5'000'000;

// One path identity's back-off.
struct HandshakeBackoff {
  uint64_t deadline_us = 0;  // a re-add is refused before this instant (now_us clock)
  uint32_t consecutive = 0;  // handshake timeouts since its last confirmed handshake
};
using BackoffTable = std::map<std::string, HandshakeBackoff, std::less<>>;

// The back-off in seconds after `consecutive` timeouts (>= 1): ladder / 60 x base, rounded,
// capped at max_s.
uint64_t backoff_seconds(uint32_t consecutive, uint64_t base_s, uint64_t max_s) noexcept;

// Arms (or extends) the back-off of `path_id` at now_us; the record as it is now.
HandshakeBackoff arm_backoff(BackoffTable& table, const std::string& path_id, uint64_t now_us, uint64_t base_s,
                             uint64_t max_s);

// Unconfirmed for strictly more than timeout_s seconds (a start in the future counts as no
// time passed).
bool handshake_timed_out(uint64_t handshake_start_us, uint64_t now_us, uint64_t timeout_s) noexcept;
// The first instant at which handshake_timed_out holds; none when it never does.
std::optional<uint64_t> handshake_deadline_us(uint64_t handshake_start_us, uint64_t timeout_s) noexcept;

// A confirmed path's feedback has gone silent: it had feedback (last > 0) and more than
// FEEDBACK_TIMEOUT_US have passed, compared signed (a clock reading 0 removes nothing).
bool feedback_dead(uint64_t last_feedback_us, uint64_t now_us) noexcept;
// The first instant at which feedback_dead holds while nothing newer arrives; none without
// feedback.
std::optional<uint64_t> feedback_deadline_us(uint64_t last_feedback_us) noexcept;

}  // namespace corvane::supervision
