#include "client/input/input_gate.hpp"

namespace corvane::input_handler {

bool InputGate::update(uint64_t aggregate_bps, size_t path_count, size_t confirmed_count) {
  const bool have_paths = path_count > 0;
  const bool sendable = confirmed_count > 0;
  const bool done = have_paths && confirmed_count >= path_count;
  aggregate_rate_bps.store(have_paths ? aggregate_bps : 0);
  const bool was_sendable = any_sendable.exchange(sendable);
  const bool was_done = handshakes_done.exchange(done);
  if ((sendable && !was_sendable) || (done && !was_done)) {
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
