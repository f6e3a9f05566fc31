#include "common/transport/pacer.hpp"

#include <sys/prctl.h>

#include <cerrno>

namespace corvane::transport {
namespace {

using std::chrono::nanoseconds;

timespec to_timespec(nanoseconds t) {
  return timespec{static_cast<time_t>(t.count() / 1'000'000'000), static_cast<long>(t.count() % 1'000'000'000)};
}

nanoseconds system_now(void*) { return monotonic_ns(); }
void system_sleep(void*, nanoseconds d) { precise_sleep(d); }

}  // namespace

nanoseconds monotonic_ns() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
}

const PaceClock& system_pace_clock() noexcept {
  static const PaceClock c{&system_now, &system_sleep, nullptr};
  return c;
}

Pacer::Pacer(nanoseconds interval_) : interval(interval_), last(monotonic_ns()) {}

void Pacer::reset() {
  accumulated = nanoseconds(0);
  last = monotonic_ns();
}

void pace_send(Pacer& p, const PaceClock& clock) {
  const nanoseconds now = clock.now(clock.ctx);
  if (now > p.last) p.accumulated += now - p.last;
  p.last = now;
  if (p.accumulated >= p.interval) {
    p.accumulated -= p.interval;  // paid by time already spent
    return;
  }
  const nanoseconds wait = p.interval - p.accumulated;
  clock.sleep(clock.ctx, wait);
  const nanoseconds woke = clock.now(clock.ctx);
  const nanoseconds slept = woke > now ? woke - now : nanoseconds(0);
  // What the sleep took beyond the wait is time the next calls have already spent.
  p.accumulated = slept > wait ? slept - wait : nanoseconds(0);
  p.last = woke;
}

void use_fine_timer_slack() noexcept {
  thread_local bool set = false;
  if (set) return;
  set = true;
  (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);  // in ns; failure keeps the default
}

// No part of a pause is spun. With the timer slack at 1 µs, a sleep to an absolute deadline
// wakes a few µs late on an idle machine and 45 µs (10th percentile) to 140 µs (median)
// late on a loaded one; a spin tail shorter than that lateness never runs, and a longer one
// would keep a core busy per path. The lateness that remains is made up by pace_send's
// accounting and by the path's token bucket.
void precise_sleep(nanoseconds d) {
  if (d <= nanoseconds(0)) return;
  use_fine_timer_slack();
  const timespec wake = to_timespec(monotonic_ns() + d);
  // Absolute: a signal's interruption resumes to the same deadline, without drift.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

}  // namespace corvane::transport
