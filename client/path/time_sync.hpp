#pragma once
// Client time sync of one path: cycles of TimeSync requests whose replies give round trips
// and clock offsets; at the end of a cycle the offset of the fastest reply becomes the path's
// clock offset (server time = client now_us + offset), so that data timestamps are in server
// time and the server can measure one-way delay.
//
// Pure: the transmit loop calls pass() once per pass with the time and a way to take the
// samples waiting on the path's time-sync channel; it sends the request and stores and logs
// the result it is told about.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shared/path_shared.hpp"

namespace corvane::sender {

// The round trip and offset of one TimeSyncAck: t1 the request's timestamp, t2 and t3 the
// server's receive and send times, t4 the client's receive time. Wrapping 64-bit arithmetic
// read as signed; the halving rounds toward zero. A negative round trip is reported as 0
// and flagged.
TimeSyncSample time_sync_sample(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4) noexcept;

// The TimeSync requests a path has sent and not yet had answered. The transmit loop records
// each request before it goes out; the receive loop takes a TimeSyncAck as a sample only when
// it answers one of them (its seq and echoed timestamp), and only once. Anything else (a reply
// from someone who saw no request, a replayed or duplicated reply) would set the path's clock.
// The oldest request is forgotten when more than kCapacity are open.
class TimeSyncRequests {
 public:
  static constexpr size_t kCapacity = 32;

  void record(uint32_t seq, uint64_t sent_us);
  // True when (seq, sent_us) is an open request, which is then answered.
  bool answer(uint32_t seq, uint64_t sent_us);

 private:
  struct Request {
    uint32_t seq = 0;
    uint64_t sent_us = 0;
    bool open = false;
  };
  std::mutex mu_;
  std::array<Request, kCapacity> ring_{};
  size_t next_ = 0;
};

// A completed cycle.
struct TimeSyncResult {
  int64_t best_rtt_us = 0;
  int64_t offset_us = 0;
  uint32_t samples = 0;      // samples the cycle had
  uint32_t rounds_sent = 0;
};

// What one pass asks of the transmit loop.
struct TimeSyncPass {
  std::optional<uint32_t> request_seq;   // send a TimeSync with this seq now
  std::optional<TimeSyncResult> completed;  // store offset_us and log
  bool expired = false;   // the cycle got no reply within 2 s of its last request
  bool started = false;   // a new cycle began (DEBUG "Starting time sync cycle")
};

class TimeSyncCycle {
 public:
  static constexpr uint64_t kRequestSpacingUs = 100'000;
  static constexpr uint64_t kReplyWaitUs = 2'000'000;

  // start_us: the thread's start; the first cycle is due at once.
  TimeSyncCycle(double interval_s, uint32_t rounds, uint64_t start_us);

  // One pass. `take` is called only while a cycle is in progress and returns the next
  // waiting sample or nothing, so that replies arriving between cycles count in the next.
  template <class Take>
  TimeSyncPass pass(uint64_t now_us, Take&& take) {
    TimeSyncPass out;
    if (in_progress_) {
      out.request_seq = due_request(now_us);
      while (std::optional<TimeSyncSample> s = take()) samples_.push_back(*s);
      finish(now_us, out);
    }
    if (!in_progress_) maybe_start(now_us, out);
    return out;
  }

  // When a pass next has something to do without a new sample: the next request, the end
  // of the wait for missing replies, or the next cycle.
  uint64_t next_due_us() const noexcept;

  bool in_progress() const noexcept { return in_progress_; }
  uint32_t rounds_sent() const noexcept { return rounds_sent_; }
  size_t samples() const noexcept { return samples_.size(); }

 private:
  std::optional<uint32_t> due_request(uint64_t now_us);
  void finish(uint64_t now_us, TimeSyncPass& out);
  void maybe_start(uint64_t now_us, TimeSyncPass& out);

  uint64_t interval_us_;
  uint32_t rounds_;
  bool in_progress_ = false;
  uint32_t rounds_sent_ = 0;
  std::vector<TimeSyncSample> samples_;
  int64_t last_request_us_;  // signed: a new cycle puts it 100 ms before its start
  uint64_t last_cycle_us_;
  bool cycle_done_ = false;  // a cycle has ended since start (last_cycle_us_ is real)
  uint32_t request_counter_ = 0;
};

// The pass's events: DEBUG "Time sync cycle ended without a reply" {sender_id} for an
// expired cycle, INFO "Time sync complete" {sender_id, best_rtt_us, offset_us, samples}, and
// DEBUG "Starting time sync cycle" {sender_id}.
void log_time_sync_pass(const TimeSyncPass& p, uint8_t sender_id);
// "[TIMESYNC] <iface> offset=<ms, 1 decimal>ms rtt=<ms>ms (<n>/<rounds> samples)"
std::string time_sync_session_log_line(std::string_view iface, const TimeSyncResult& r);

}  // namespace corvane::sender
