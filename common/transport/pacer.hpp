#pragma once
// Spaces calls evenly in time. The media input calls pace_send() once per chunk so chunks
// leave at the configured rate; time lost to a stall of the caller, or to a sleep that
// woke late, is made up afterwards by returning at once, so the average rate holds.

#include <chrono>
#include <ctime>

namespace corvane::transport {

struct Pacer {
  std::chrono::nanoseconds interval{0};     // target time between two calls
  std::chrono::nanoseconds accumulated{0};  // time beyond the intervals already paid for
  std::chrono::nanoseconds last{0};         // end of the previous call, on the monotonic clock

  explicit Pacer(std::chrono::nanoseconds interval_);
  // Restarts the accounting: nothing accumulated, last call now.
  void reset();
};

// What pace_send reads the time with and sleeps with; tests pass their own.
struct PaceClock {
  std::chrono::nanoseconds (*now)(void* ctx) = nullptr;           // monotonic time
  void (*sleep)(void* ctx, std::chrono::nanoseconds d) = nullptr;  // at least `d`
  void* ctx = nullptr;
};
// CLOCK_MONOTONIC and precise_sleep().
const PaceClock& system_pace_clock() noexcept;

// Returns when the caller may send its next chunk. A sleep that overshoots its interval
// leaves the overshoot in `accumulated`, so the following calls return that much sooner.
void pace_send(Pacer& pacer, const PaceClock& clock = system_pace_clock());

// Sleeps at least `d`, to an absolute deadline on CLOCK_MONOTONIC (a signal does not
// restart the wait), with the calling thread's timer slack at 1 µs. Never spins.
void precise_sleep(std::chrono::nanoseconds d);

// Sets the calling thread's timer slack to 1 µs (once per thread; later calls do nothing),
// so its sleeps end within microseconds of their deadline instead of the default 50 µs.
// precise_sleep() calls it; data-path threads may call it when they start.
void use_fine_timer_slack() noexcept;

// CLOCK_MONOTONIC as a duration since its origin.
std::chrono::nanoseconds monotonic_ns() noexcept;

}  // namespace corvane::transport
