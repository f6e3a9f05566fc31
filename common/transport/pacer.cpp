#include "common/transport/pacer.hpp"

#include <cerrno>

#include "common/transport/clock.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_SPIN_HINT() _mm_pause()
#elif defined(__aarch64__)
#define CORVANE_SPIN_HINT() asm volatile("yield")
#else
#define CORVANE_SPIN_HINT() ((void)0)
#endif

namespace corvane::transport {
namespace {

constexpr std::chrono::nanoseconds kSpinTail = std::chrono::microseconds(500);

std::chrono::nanoseconds elapsed_between(const timespec& a, const timespec& b) {
  if (b.tv_sec < a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec < a.tv_nsec)) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(b.tv_sec - a.tv_sec) + std::chrono::nanoseconds(b.tv_nsec - a.tv_nsec);
}

}  // namespace

Pacer::Pacer(std::chrono::nanoseconds interval_) : interval(interval_), last(monotonic_now()) {}

void Pacer::reset() {
  accumulated = std::chrono::nanoseconds(0);
  last = monotonic_now();
}

void pace_send(Pacer& p) {
  const timespec now = monotonic_now();
  p.accumulated += elapsed_between(p.last, now);
  p.last = monotonic_now();
  if (p.accumulated < p.interval) {
    precise_sleep(p.interval - p.accumulated);
    p.accumulated = std::chrono::nanoseconds(0);
    p.last = monotonic_now();
  } else {
    p.accumulated -= p.interval;
  }
}

void precise_sleep(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return;
  const timespec start = monotonic_now();
  if (d > kSpinTail) {
    const auto coarse = d - kSpinTail;
    timespec req{static_cast<time_t>(coarse.count() / 1'000'000'000), static_cast<long>(coarse.count() % 1'000'000'000)};
    timespec rem{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
  }
  while (elapsed_between(start, monotonic_now()) < d) CORVANE_SPIN_HINT();
}

}  // namespace corvane::transport
