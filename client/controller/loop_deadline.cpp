#include "client/controller/loop_deadline.hpp"

#include <algorithm>
#include <limits>

#include "common/saturating.hpp"

namespace corvane::controller::loop_deadline {

std::optional<uint64_t> earliest(std::optional<uint64_t> a, std::optional<uint64_t> b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

uint64_t after(uint64_t at_us, uint64_t interval_us) noexcept { return sat::add(at_us, interval_us); }

uint64_t wait_until_us(uint64_t now_us, std::optional<uint64_t> earliest_due_us, bool work_left) noexcept {
  const uint64_t one_pass = after(now_us, kPassUs);
  uint64_t until = earliest_due_us.value_or(std::numeric_limits<uint64_t>::max());
  if (work_left) until = std::min(until, one_pass);
  if (until <= now_us) until = one_pass;
  return until;
}

bool hold_input(uint64_t duties_us, uint64_t arrived_us) noexcept {
  return arrived_us > duties_us && arrived_us - duties_us >= kPassUs;
}

}  // namespace corvane::controller::loop_deadline
