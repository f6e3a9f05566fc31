#pragma once
// Spaces calls evenly in time. The media input calls pace_send() once per chunk so chunks
// leave at the configured rate; time lost to a stall of the caller is made up afterwards
// by returning at once, so the average rate holds.

#include <chrono>
#include <ctime>

namespace corvane::transport {

struct Pacer {
  std::chrono::nanoseconds interval{0};     // target time between two calls
  std::chrono::nanoseconds accumulated{0};  // time beyond the intervals already paid for
  timespec last{};                          // end of the previous call

  explicit Pacer(std::chrono::nanoseconds interval_);
  // Restarts the accounting: nothing accumulated, last call now.
  void reset();
};

// Returns when the caller may send its next chunk.
void pace_send(Pacer& pacer);

// Sleeps at least `d`: the bulk with clock_nanosleep, the last 500 µs busy-waiting, which
// gives sub-millisecond accuracy.
void precise_sleep(std::chrono::nanoseconds d);

}  // namespace corvane::transport
