#pragma once
// What the transmit loop learns about how long the stream waited on the client: the age of
// each data packet and resend when the loop takes it, summarised per feedback interval, and
// the packets it drops because they could no longer reach the server's jitter buffer in
// time. Pure: ages and time are arguments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::sender {

// A packet taken for sending that waited longer than the jitter buffer would reach the
// server after its release point: sending it only delays the fresh packets behind it.
// A buffer of 0 drops nothing.
bool too_late_to_send(uint64_t enqueued_us, uint64_t now_us, uint64_t jitter_buffer_ms) noexcept;

// Queueing ages over one feedback interval, in ms.
struct QueueAgeSummary {
  double p50_ms = 0.0;
  double p99_ms = 0.0;
  double max_ms = 0.0;
  uint64_t n = 0;
};

class QueueAges {
 public:
  // At most this many ages are kept for the percentiles of one interval (the count and the
  // maximum stay exact): a long gap between Feedbacks cannot grow the loop's memory.
  static constexpr size_t kMaxSamples = 8192;

  QueueAges() { ages_us_.reserve(512); }
  void add(uint64_t age_us);
  // The interval's figures (zeros when nothing was taken); starts the next interval.
  QueueAgeSummary take();

 private:
  std::vector<uint64_t> ages_us_;
  uint64_t max_us_ = 0;
  uint64_t n_ = 0;
};

// Late drops of one path, reported at most once per kLateReportIntervalUs: the first drop
// at once, later ones summed up to the next report.
class LateDrops {
 public:
  static constexpr uint64_t kLateReportIntervalUs = 5'000'000;

  void add();
  // The drops to report now, if any are pending and the last report is old enough.
  std::optional<uint64_t> report_due(uint64_t now_us);
  uint64_t total() const noexcept { return total_; }

 private:
  uint64_t total_ = 0;
  uint64_t pending_ = 0;
  std::optional<uint64_t> reported_us_;
};

}  // namespace corvane::sender
