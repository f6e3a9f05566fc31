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

// A paced source that is ahead of its rate sleeps at least SOURCE_SLEEP_STEP, or the time of
// SOURCE_SLEEP_CHUNKS chunks when that is shorter, and the chunks that fall due meanwhile go
// out together when it wakes (the pacer counts the longer sleep as time already spent, so
// the mean rate holds). A wake-up of a thread costs far more processor time than handing
// over one chunk: at stream rates (a chunk every 441 µs at 20 Mbit/s) one wake-up per chunk
// in each thread of the chain costs more than the stream itself. The paths' pacing bounds
// what such a group puts on the wire; a file or the generator has no live latency to keep.
// Each group wakes the dispatch loop and each path once, so the step sets the rate of the
// client's wake-ups (about 125 a second per thread at 8 ms) and with it most of its
// processor time per Mbit/s; a group of 16 chunks at most stays near one path burst.
inline constexpr std::chrono::microseconds SOURCE_SLEEP_STEP{8'000};
inline constexpr int64_t SOURCE_SLEEP_CHUNKS = 16;

// How long a paced source with chunks every `interval` sleeps when its pacer asks for `wait`.
std::chrono::nanoseconds source_sleep(std::chrono::nanoseconds wait, std::chrono::nanoseconds interval) noexcept;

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
