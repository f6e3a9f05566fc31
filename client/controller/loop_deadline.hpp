#pragma once
// When the dispatch loop's wait between two passes ends. The loop sleeps until input arrives,
// another thread rings it, or its earliest timed duty falls due; the duties announce their
// instants and this decides the wait from them. Pure: time is an argument.

#include <cstdint>
#include <optional>

namespace corvane::controller::loop_deadline {

// The loop's pass as it was when it polled: a duty that still has work after a pass (a
// resend beyond the budget, a connect still pending) is looked at again this much later, and
// input is dispatched only while the duties ran less than this long before.
inline constexpr uint64_t kPassUs = 1000;

// The earlier of two announced instants; none when neither announces one.
std::optional<uint64_t> earliest(std::optional<uint64_t> a, std::optional<uint64_t> b) noexcept;

// `at_us` + `interval_us`, saturating: when a duty that acts once `interval_us` has passed
// since `at_us` acts next.
uint64_t after(uint64_t at_us, uint64_t interval_us) noexcept;

// The instant the wait after a pass that ended at `now_us` ends: the earliest announced duty,
// one pass from now when work was left over, and one pass from now as well when a duty is
// already due again right after the pass that ran it (so the loop never spins).
uint64_t wait_until_us(uint64_t now_us, std::optional<uint64_t> earliest_due_us, bool work_left) noexcept;

// Input that arrives at `arrived_us` into a wait that began when the duties ended at
// `duties_us` is held for one pass when the duties are a pass or more old by then: every
// packet is dispatched less than a pass after the duties it depends on.
bool hold_input(uint64_t duties_us, uint64_t arrived_us) noexcept;

}  // namespace corvane::controller::loop_deadline
