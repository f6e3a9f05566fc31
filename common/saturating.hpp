#pragma once
// Arithmetic on configured quantities that saturates instead of wrapping, and waits that a
// timer can hold. A configuration may carry any integer up to 2^63 - 1: multiplied into
// microseconds, added to a clock reading or converted to the steady clock's nanoseconds such
// a value would wrap, or overflow a signed count, which is undefined.

#include <chrono>
#include <cstdint>
#include <limits>

namespace corvane::sat {

constexpr uint64_t mul(uint64_t a, uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

constexpr uint64_t add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The longest wait handed to a timer, about 31 years: beyond any meaningful period, and the
// steady clock's nanosecond count (time since boot) plus it, even added up a few thousand
// times over, stays far from overflow.
inline constexpr std::chrono::milliseconds kMaxTimerWait{1'000'000'000'000};

// `ms` milliseconds as a timer's wait, at most kMaxTimerWait.
constexpr std::chrono::milliseconds timer_wait_ms(uint64_t ms) noexcept {
  return ms > uint64_t(kMaxTimerWait.count()) ? kMaxTimerWait : std::chrono::milliseconds(int64_t(ms));
}

}  // namespace corvane::sat
