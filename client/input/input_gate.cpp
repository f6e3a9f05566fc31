#include "client/input/input_gate.hpp"

namespace corvane::input_handler {

bool InputGate::update(uint64_t aggregate_bps, size_t path_count, bool all_confirmed) {
  const bool have_paths = path_count > 0;
  aggregate_rate_bps.store(have_paths ? aggregate_bps : 0);
  const bool was_sendable = any_sendable.exchange(have_paths);
  const bool was_done = handshakes_done.exchange(all_confirmed && have_paths);
  if ((have_paths && !was_sendable) || (all_confirmed && have_paths && !was_done)) {
    std::lock_guard lock(wakeup.mu);
    wakeup.cv.notify_all();
    return true;
  }
  return false;
}

bool InputGate::wait_until_set(const std::atomic<bool>& flag, const std::function<bool()>& give_up) {
  std::unique_lock lock(wakeup.mu);
  while (!flag.load()) {
    wakeup.cv.wait_for(lock, GATE_WAIT_SLICE);
    if (flag.load()) break;
    if (give_up && give_up()) return false;
  }
  return true;
}

}  // namespace corvane::input_handler
