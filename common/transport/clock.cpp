#include "common/transport/clock.hpp"

namespace corvane::transport {

timespec monotonic_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

uint64_t micros_between(const timespec& earlier, const timespec& later) noexcept {
  if (later.tv_sec < earlier.tv_sec || (later.tv_sec == earlier.tv_sec && later.tv_nsec < earlier.tv_nsec)) return 0;
  int64_t sec = later.tv_sec - earlier.tv_sec;
  int64_t nsec = later.tv_nsec - earlier.tv_nsec;
  if (nsec < 0) {
    --sec;
    nsec += 1'000'000'000;
  }
  return uint64_t(sec) * 1'000'000u + uint64_t(nsec) / 1000u;
}

uint64_t now_us() noexcept {
  // A function-local static is initialised exactly once, thread-safely; later calls read it
  // without locking.
  static const timespec base = monotonic_now();
  return micros_between(base, monotonic_now());
}

}  // namespace corvane::transport
