#pragma once
// The engine's side of a session's output. The engine hands every packet its jitter buffer
// releases to the session's writer and never waits on it; the writer (a task of its own)
// carries the packets to the file or UDP target the configuration names. The engine only
// sees these two small interfaces, so it can be driven with a fake output in tests.

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace corvane::receiver {

class SessionOutput {
 public:
  virtual ~SessionOutput() = default;
  // One delivered packet. When the writer's queue is full the oldest queued packet is
  // evicted and counted; never blocks beyond a lock. The writer may see it only at the next
  // wake(): the engine pushes the deliveries of a whole run of datagrams and then wakes the
  // writer once.
  virtual void push(Bytes payload) = 0;
  // The packets pushed so far reach the writer (its task is woken if it waits).
  virtual void wake() {}
  // One packet of the session's final flush: queued without evicting anything, so nothing
  // the buffer still held is lost when the session ends.
  virtual void push_final(Bytes payload) = 0;
  // No more packets: the writer writes what is queued and ends (no wake() needed).
  virtual void close() = 0;
  virtual uint64_t delivered_bytes() const noexcept = 0;
  virtual uint64_t backpressure_drops() const noexcept = 0;
};

// Opens the output of a new session on its output port (its monitor port, else the shared
// output port) and starts its writer. The error text names what could not be set up.
class SessionOutputOpener {
 public:
  virtual ~SessionOutputOpener() = default;
  virtual Result<std::unique_ptr<SessionOutput>, std::string> open(uint64_t session_id, uint16_t port) = 0;
};

}  // namespace corvane::receiver
