#pragma once
// Receive-side record of one path (one per sender): which of its data sequence numbers
// arrived, which are missing and how often each was asked for again, and the delay figures
// taken from its data packets. Pure: time is an argument, nothing is sent or logged.
//
// What the owner (the engine's main loop) calls, and when:
//   - every Data or Retransmit packet of the sender:      record_data()
//   - every sequence number FEC repair rebuilds for the session, when the jitter buffer does
//     not hold it and it is not behind the delivery point: mark_received()
//   - the Nack step, once per nack_step_interval_us():
//       session found:     collect_session_missing(session buffer, now, deadline, min_age)
//       otherwise:         collect_missing(now, deadline, min_age)
//     then send one Nack packet per kMaxNackRangesPerPacket ranges (split_nack_ranges()).
//   - the feedback step, once per feedback interval, in this order:
//       close_interval_loss(session buffer or nullptr)   -> the interval's `lost`
//       owd_summary(), fec_recovery_ratio(), feedback_ranges() (session not found only)
//       start_next_interval()                             after the Feedback is built
//   - session attach: assign a fresh LossTracker{}.
//
// Sequence numbers are 32-bit and wrap; the window, the highest sequence number and the
// pruning all work in serial-number order, so the wrap is seamless. The window starts at the
// first sequence number marked; a copy of anything older than the window is ignored.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"
#include "common/windowed_max.hpp"
#include "server/stream/jitter_buffer.hpp"
#include "server/stream/missing_table.hpp"

namespace corvane::receiver {

using transport::FeedbackRange;
using transport::NackRange;

// Every reply of the server fits one datagram of this size, which passes over UDP and as a
// QUIC datagram before path-MTU discovery.
inline constexpr size_t kMaxReplyBytes = 1100;
inline constexpr size_t kMaxNackRangesPerPacket =
    (kMaxReplyBytes - transport::HEADER_LEN - 2) / transport::NACK_RANGE_LEN;  // 180
inline constexpr size_t kMaxFeedbackRanges =
    (kMaxReplyBytes - transport::HEADER_LEN - transport::FEEDBACK_FIXED_LEN) / transport::FEEDBACK_RANGE_LEN;  // 146

// Cuts a Nack's ranges into consecutive parts of at most kMaxNackRangesPerPacket, in order;
// each part becomes one Nack packet. The parts view `ranges`.
std::vector<std::span<const NackRange>> split_nack_ranges(std::span<const NackRange> ranges);

// One Data or Retransmit packet as the tracker sees it.
struct DataArrival {
  uint32_t seq = 0;
  uint64_t timestamp_us = 0;  // header timestamp; 0 until the client's first time sync
  uint64_t arrival_us = 0;    // when the engine took the datagram in
  uint16_t flags = 0;         // header flags; FLAG_MARKED packets are counted
  std::optional<uint16_t> path_seq;  // the per-path counter, when the packet carried one
};

// The one-way delays of the current feedback interval. Only these four figures are ever
// used, so they are kept instead of the samples: constant memory, even for a sender whose
// Feedback is not running.
struct OwdSummary {
  uint64_t count = 0;
  uint64_t mean_us = 0;  // integer mean; 0 without samples
  uint64_t min_us = 0;
  uint64_t max_us = 0;
};

// Per session: rtt estimates of its senders (only those with one count).
struct RttSample {
  uint64_t session_id = 0;
  double rtt_estimate_us = 0.0;
  // The sender has carried data: without an estimate, its delay is not known yet.
  bool carries_data = false;
  // How far its one-way delays stray from their smoothed value (a mean deviation).
  double owd_deviation_us = 0.0;
};
// The spread of a session one of whose paths carries data the server cannot time yet (its
// client has no clock offset, so its packets carry no timestamp).
inline constexpr uint64_t kSpreadUnknown = std::numeric_limits<uint64_t>::max();
// How long a newly missing sequence number is left alone before the first request: 1.25
// times the spread of the one-way delays among the session's paths, so a packet still on its
// way over a slower path is not asked for. A path's delays reach about twice their mean
// deviation either side of the smoothed delay, and the spread is the most one path's late
// packet can trail another's early one. From the smoothed delays alone, two paths whose
// queues had brought them level showed no spread at all, every packet of theirs that came a
// little late was asked for at once, and those resends kept the queues full. Sessions with
// fewer than two estimates get no entry; kSpreadUnknown where a path that carries data has
// none yet.
std::unordered_map<uint64_t, uint64_t> session_spread(std::span<const RttSample> samples);
// The wait before a first request from a session's spread entry (absent: 0), its jitter
// buffer's window and how late its holes were seen to fill (HoleLateness). An unknown spread
// waits a quarter of the window: at a stream's start one path's clock offset can take
// seconds, and asking at once for every packet still on its way over the slower path resent
// a fifth of the stream onto links it already filled (the start of a squeeze lost most of
// what it lost that way). A quarter leaves a resend the rest of the window. Where the
// session's own packets were seen to trail by more, the wait is 1.25 times that, up to half
// the window: a start whose queues grew before the slower path's clock was known still
// resent up to 1.1 Mbit/s of packets that were only late, onto the links that queued them.
uint64_t first_request_wait_us(std::optional<uint64_t> spread_us, uint64_t window_us,
                               uint64_t seen_late_us = 0) noexcept;
// How long after a request its resend can arrive: the request down the path that carries it
// (half that path's round trip) and the resend back up the path the client resends on (half
// that one's), or the request path's whole round trip when that is longer. The client
// resends on the best path that did not carry the packet, so for a loss on the fast path the
// resend comes back over a slower one. Round trips in us; a resend round trip of 0 (none
// known) counts as the request path's. The Nack step asks again after this, and the jitter
// buffer's repair floor leaves room for it.
uint64_t resend_return_us(uint64_t request_rtt_us, uint64_t resend_rtt_us) noexcept;

// How long a session's holes stay open before their own packets fill them, from the order of
// arrival alone: a hole opens when a later sequence number arrives, and the original (not a
// resend, not a repair) that fills it shows how far that packet's path trailed. It needs no
// clocks, so it counts while a path's one-way delay is still unknown. An original that comes
// after its resend or its FEC repair counts too: it trailed as far, and that resend was asked
// for too early. A second copy of an original already received (a FULL-tier path's, a backup
// copy) is no hole's packet: it tells nothing of a hole and does not count.
class HoleLateness {
 public:
  // The latest new highest numbers kept: at 1,330 packets a second, about 0.75 s of them. An
  // original older than all of them counts from the oldest, a lower bound.
  static constexpr size_t kAdvances = 1024;
  // A lateness counts this long: a stream's start, or a queue that grew and drained.
  static constexpr uint64_t kWindowUs = 2'000'000;
  // Numbers filled by a resend or a repair are remembered by their place in a table of this
  // many: a later number at the same place (this many on, 3 s of a 10 Mbit/s stream) takes
  // it, far longer after the fill than any original trails.
  static constexpr size_t kFilledSlots = 4096;

  // An original of `seq` arrived; `copy`: the jitter buffer already had the number (it
  // reported a Duplicate).
  void on_original(uint32_t seq, uint64_t now_us, bool copy = false);
  // A resend or an FEC repair put `seq` into the jitter buffer before its original came.
  void on_filled(uint32_t seq) noexcept;
  // The longest a hole stayed open before its original came, over the last kWindowUs; 0
  // without one.
  uint64_t recent_max_us(uint64_t now_us) const noexcept { return late_.max(now_us); }

 private:
  struct Advance {
    uint32_t seq = 0;
    uint64_t at_us = 0;
  };
  const Advance& advance(size_t i) const noexcept { return ring_[(head_ + i) % kAdvances]; }

  // Whether `seq` was filled by a resend or a repair; forgets it.
  bool take_filled(uint32_t seq) noexcept;

  std::array<Advance, kAdvances> ring_{};
  size_t head_ = 0;  // the oldest kept
  size_t size_ = 0;
  WindowedMax late_{kWindowUs};
  std::array<uint32_t, kFilledSlots> filled_{};
  std::bitset<kFilledSlots> filled_set_;
};

class LossTracker {
 public:
  static constexpr uint32_t kWindowBits = 4096;
  static constexpr uint32_t kMaxSessionCandidates = 8192;
  static constexpr uint64_t kMinNackIntervalUs = 1000;
  // The longest time between two looks for holes.
  static constexpr uint64_t kNackScanIntervalUs = 10'000;
  static_assert(kMaxSessionCandidates <= jitter_buffer::JitterBuffer::kHeldBitmapSpan,
                "the session choice reads the jitter buffer's held bitmap");

  // ---- fed by ingest ------------------------------------------------------------------------
  void record_data(const DataArrival& a);
  // A sequence number rebuilt by FEC repair.
  void mark_received(uint32_t seq);

  // ---- missing-packet lists -----------------------------------------------------------------
  // max(round-trip estimate, 1 ms): the least time between two requests of one sequence
  // number.
  uint64_t nack_interval_us() const noexcept;
  // The Nack step's period: the request interval, at most kNackScanIntervalUs. A hole is
  // first asked for once it is `min_age` old; looking for holes only once per round trip
  // would add up to a whole round trip to that, which a short jitter buffer cannot spare
  // (a 150 ms path asked late once leaves a resend no time to arrive). Requests of a number
  // already asked for still wait a full request interval.
  uint64_t nack_step_interval_us() const noexcept;
  // The sender's own window: holes between the window base and its highest sequence number.
  std::vector<NackRange> collect_missing(uint64_t now_us, uint64_t deadline_us, uint64_t min_age_us);
  // What the whole session lacks between its delivery point and this sender's highest
  // sequence number (at most 8192 candidates), skipping what the buffer holds.
  // `slowest_rtt_us` is the largest round-trip estimate among the session's answering paths
  // (0: this path's own). A number is asked for again only once its resend could have come:
  // resend_return_us(this path's round trip, slowest_rtt_us). Whether a request is still
  // worth making at all goes by this path's round trip, as the client picks a path on which
  // the resend arrives in time.
  std::vector<NackRange> collect_session_missing(const jitter_buffer::JitterBuffer& jb, uint64_t now_us,
                                                 uint64_t deadline_us, uint64_t min_age_us,
                                                 uint64_t slowest_rtt_us = 0);
  // The same into `out` (cleared first), so a kept list serves every Nack step.
  void collect_session_missing(const jitter_buffer::JitterBuffer& jb, uint64_t now_us, uint64_t deadline_us,
                               uint64_t min_age_us, std::vector<NackRange>& out, uint64_t slowest_rtt_us = 0);
  // Run compression of increasing sequence numbers; a run never exceeds 65535.
  static std::vector<NackRange> nack_ranges(std::span<const uint32_t> seqs);
  // The same into `out` (cleared first).
  static void nack_ranges(std::span<const uint32_t> seqs, std::vector<NackRange>& out);

  // ---- feedback step ------------------------------------------------------------------------
  // Candidates of collect_session_missing() that the buffer does not hold.
  uint32_t buffer_loss(const jitter_buffer::JitterBuffer& jb) const;
  // Clear bits from the window base to the highest sequence number; none when that span is
  // 4096 or more.
  std::optional<uint32_t> window_loss() const noexcept;
  // The interval's loss, by the first rule that applies: per-path counters, the session
  // buffer's holes, the sender's window. Sets lost() and adds it to lost_total().
  uint32_t close_interval_loss(const jitter_buffer::JitterBuffer* session_buffer);
  // Runs of equal window bits from the base to the highest sequence number, oldest first;
  // at most the newest kMaxFeedbackRanges of them (older runs lie beyond any retransmission
  // deadline). Empty when the span is 4096 or more.
  std::vector<FeedbackRange> feedback_ranges() const;
  // recovered_total / (lost_total + recovered_total); 1.0 when both are 0.
  float fec_recovery_ratio() const noexcept;
  OwdSummary owd_summary() const noexcept;
  // Resets the per-interval figures after a Feedback was built.
  void start_next_interval() noexcept;

  // ---- state --------------------------------------------------------------------------------
  uint32_t highest_seq() const noexcept { return highest_seq_; }
  uint32_t window_base() const noexcept { return window_base_; }
  bool window_bit(uint32_t i) const noexcept { return i < kWindowBits && ((window_[i / 64] >> (i % 64)) & 1u) != 0; }
  const MissingTable& missing() const noexcept { return missing_; }

  uint64_t packets_total() const noexcept { return packets_total_; }
  uint64_t recovered_total() const noexcept { return recovered_total_; }
  uint64_t lost_total() const noexcept { return lost_total_; }
  uint32_t received() const noexcept { return received_; }
  uint32_t lost() const noexcept { return lost_; }
  uint32_t recovered() const noexcept { return recovered_; }
  uint16_t marked_packets() const noexcept { return marked_packets_; }
  double jitter_us() const noexcept { return jitter_us_; }
  double rtt_estimate_us() const noexcept { return rtt_estimate_us_; }
  // The mean deviation of the one-way delay samples from half the round-trip estimate.
  double owd_deviation_us() const noexcept { return owd_deviation_us_; }
  // When the latest Data or Retransmit packet of the sender arrived; 0: none yet.
  uint64_t last_data_us() const noexcept { return last_data_us_; }
  bool path_seq_seen() const noexcept { return path_seq_seen_; }
  uint16_t path_seq_highest() const noexcept { return path_seq_highest_; }
  uint16_t path_seq_base() const noexcept { return path_seq_base_; }

 private:
  struct NackRound {
    uint64_t now_us;
    uint64_t interval_us;  // e
    uint64_t again_us;     // the least time between two requests of one number
    uint32_t retry_limit;  // r
    uint64_t late_limit_us;
    uint64_t min_age_us;
  };
  NackRound start_round(uint64_t now_us, uint64_t deadline_us, uint64_t min_age_us,
                        uint64_t slowest_rtt_us = 0) const noexcept;
  // The per-sequence rule: whether `seq` is requested in this round.
  void schedule_nack(uint32_t seq, const NackRound& round, std::vector<uint32_t>& chosen);
  // Number of candidates of the session choice (0 when the sender is not ahead of the
  // delivery point).
  uint32_t session_candidates(uint32_t next_delivery_seq) const noexcept;
  void mark(uint32_t seq);
  void shift_window_down(uint32_t bits) noexcept;

  std::array<uint64_t, kWindowBits / 64> window_{};
  uint32_t window_base_ = 0;
  bool window_started_ = false;  // set by the first marking, which also places the base
  MissingTable missing_;
  // The sequence numbers a choice picks, kept between choices so a long list of holes does
  // not grow a fresh array on every Nack step.
  std::vector<uint32_t> chosen_scratch_;
  // No entry of `missing_` was first seen before this (entries only leave after it is set),
  // so the age pruning of the session choice skips the table while nothing can be due.
  uint64_t first_seen_floor_us_ = UINT64_MAX;

  uint64_t packets_total_ = 0;
  uint64_t recovered_total_ = 0;
  uint64_t lost_total_ = 0;
  uint32_t highest_seq_ = 0;
  uint32_t received_ = 0;
  uint32_t lost_ = 0;
  uint32_t recovered_ = 0;
  uint16_t marked_packets_ = 0;

  std::optional<int64_t> prev_transit_us_;
  double jitter_us_ = 0.0;
  double rtt_estimate_us_ = 0.0;
  double owd_deviation_us_ = 0.0;
  uint64_t owd_count_ = 0;
  unsigned __int128 owd_sum_us_ = 0;
  uint64_t owd_min_us_ = 0;
  uint64_t owd_max_us_ = 0;
  uint64_t last_data_us_ = 0;

  bool path_seq_seen_ = false;
  uint16_t path_seq_highest_ = 0;
  uint16_t path_seq_base_ = 0;
};

}  // namespace corvane::receiver
