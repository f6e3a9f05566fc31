#pragma once
// The input gate: cells through which the dispatch loop holds back and paces the file
// reader. The dispatch thread is the only writer; the input-handler thread reads the cells
// and waits on `wakeup`. Only the "file" input mode has one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace corvane::input_handler {

// A waiter tests its flag at least this often, so a wake-up given before it began to wait
// delays it by at most this much.
inline constexpr std::chrono::milliseconds GATE_WAIT_SLICE{1000};

struct InputGate {
  std::atomic<uint64_t> aggregate_rate_bps{0};  // the paths' usable sending rate; 0 = none known
  std::atomic<bool> any_sendable{false};        // at least one path has confirmed its handshake
  std::atomic<bool> handshakes_done{false};     // paths exist and all have confirmed their handshake
  // Guards no data: a waiter tests its flag holding this lock, and the writer takes it to
  // notify, so a flag raised between the test and the wait cannot be missed.
  struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
  } wakeup;

  // Writer side, once per dispatch pass, with the number of paths and how many of them have
  // confirmed their handshake: stores the rate, then the two flags, and wakes the waiters when
  // a flag has just turned true. Returns whether it woke them. A path that is not confirmed
  // (yet, or again after it was added anew) does not make the input sendable: what it would
  // carry goes to a server that may not know it.
  bool update(uint64_t aggregate_bps, size_t path_count, size_t confirmed_count);

  // Reader side: returns once `flag` (one of this gate's flags) is true, testing it under
  // the lock and waiting in slices of GATE_WAIT_SLICE; between slices `give_up` is asked
  // and a true answer ends the wait early (returns false).
  bool wait_until_set(const std::atomic<bool>& flag, const std::function<bool()>& give_up);
};

}  // namespace corvane::input_handler
