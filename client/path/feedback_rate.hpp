#pragma once
// The server's Feedback carries the number of packets received during its feedback interval,
// not a rate. The receive loop turns it into packets per second with the time between two
// consecutive Feedback header timestamps (the server's clock, so the client's own scheduling
// does not distort it). Pure: the caller hands in each Feedback's count and timestamp.

#include <cstdint>
#include <optional>

namespace corvane::sender {

class FeedbackRateClock {
 public:
  // Packets per second over the interval that ended at header_ts_us, rounded to the nearest
  // and saturating at the u32 maximum. 0 while no interval is known: the first Feedback, and
  // one whose timestamp is not later than the previous (a reordered or repeated Feedback, or
  // a restarted server), which starts the timing afresh without a rate.
  uint32_t recv_rate_pps(uint32_t received, uint64_t header_ts_us) noexcept;

 private:
  std::optional<uint64_t> prev_ts_us_;
};

}  // namespace corvane::sender
