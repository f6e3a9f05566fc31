#pragma once
// The rate of the paced input sources (file and dummy generator): the pause between two
// chunks for a bit rate, and the rate at which the file is read while the paths report what
// they can carry. Pure apart from the warnings of compute_pacing_interval.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::input_handler {

// No source pauses longer than this between two chunks, so even the lowest rate sends one
// chunk every 100 ms.
inline constexpr uint64_t MAX_PACING_PAUSE_US = 100'000;

// The pause between two chunks of `chunk_bytes` at `rate_bps`, truncated to whole
// microseconds and capped at MAX_PACING_PAUSE_US (with a warning; also for a rate of 0).
std::chrono::microseconds compute_pacing_interval(size_t chunk_bytes, uint64_t rate_bps);

// The file reader's rate for the next chunk: the target rate, or less while the paths'
// aggregate usable rate (0 = not known yet) is lower.
struct FileRate {
  uint64_t rate_bps = 0;      // the effective rate
  bool changed = false;       // differs from the rate last applied: recompute the interval
  bool capped_to_target = false;  // changed while the paths could carry more than the target
};
FileRate next_file_rate(uint64_t target_bps, uint64_t aggregate_bps, uint64_t last_applied_bps) noexcept;

}  // namespace corvane::input_handler
