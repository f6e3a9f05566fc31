#pragma once
// The process's microsecond clock: every packet timestamp and every time value on the data
// path is a now_us() reading. Its origin is the first call in the process.

#include <cstdint>
#include <ctime>

namespace corvane::transport {

// Microseconds elapsed since the process-wide CLOCK_MONOTONIC base taken at the first call;
// 0 if the clock ever read earlier than the base.
uint64_t now_us() noexcept;

// Microseconds between two CLOCK_MONOTONIC instants, 0 when `later` is not later.
uint64_t micros_between(const timespec& earlier, const timespec& later) noexcept;

timespec monotonic_now() noexcept;

}  // namespace corvane::transport

namespace corvane {
using transport::now_us;
}
