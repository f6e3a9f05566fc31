#pragma once
// What a path shares with the controller and between its own two threads: the packets the
// controller queues, the statistics it reads, the probe grant, the session-wide suppression
// flag, the congestion-report map and the handle that holds a path's cells.
//
// Every shared cell is reference-counted: the handle and the threads each hold a reference,
// and a cell lives until its last holder drops it. Flags and counters are atomics; plain loads
// and stores suffice except where a comment names an increment, swap or compare-exchange.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/transport/datagram_transport.hpp"

#include "common/bytes.hpp"
#include "common/channel.hpp"

namespace corvane::sender {

// ---- Packets from the controller ---------------------------------------------------------

// One message of a path's Packet channel: a chunk of the stream, a repair payload or a
// filler. Made by the controller; the transmit loop only reads it.
struct TxPacket {
  Bytes payload;  // the chunk or a repair payload
  // now_us when the chunk was taken in, the repair made or the resend queued: the time the
  // header carries, from which the server measures the path's one-way delay.
  uint64_t enqueued_us = 0;
  // A resend: when its chunk was taken in. The data's age counts from there: a resend that
  // left with the age of its queueing alone could wait a whole further jitter buffer.
  std::optional<uint64_t> taken_in_us;
  uint32_t seq = 0;          // stream sequence number assigned at ingest (per source, from 0)
  uint8_t retransmit = 0;    // 1 = a retransmission asked for by the server or a failed send
  uint8_t filler = 0;        // 1 = keep-alive or health-probe filler, sent as a Dummy packet
  uint8_t repair = 0;        // 1 = the payload is a FEC repair payload
  uint8_t repair_kind = 0;   // 1 = a FecSwV2 payload, anything else = a Fec payload

  // The instant the data's age counts from.
  uint64_t data_since_us() const noexcept { return taken_in_us.value_or(enqueued_us); }
};

inline constexpr size_t kPacketChannelCapacity = 4096;
inline constexpr size_t kFeedbackChannelCapacity = 256;
inline constexpr size_t kTimeSyncChannelCapacity = 32;
inline constexpr size_t kRetransmitChannelCapacity = 8192;

// ---- Messages from the receive loop to the transmit loop ---------------------------------

// One Feedback or RttAck, as the congestion controller and the statistics read it. A sample
// made from an RttAck carries only rtt_ms; every other field is 0.
struct FeedbackSample {
  double rtt_ms = 0.0;       // RTT sample in ms; 0.0 in a sample made from a Feedback packet
  double loss_ratio = 0.0;   // lost / (received + lost) of the feedback interval
  uint64_t delivered = 0;
  uint64_t duplicates = 0;
  uint64_t late = 0;
  uint32_t jitter_us = 0;
  uint32_t recv_rate_pps = 0;  // the server's receive rate in packets per second
  uint32_t received = 0;       // data and resends the server counted in the interval (no fillers)
  uint32_t lost = 0;
  uint32_t recovered = 0;      // the Feedback's fourth counter; only zero or not matters
  bool congestion_marked = false;
};

// One TimeSyncAck turned into a round trip and a clock offset (server = client + offset).
struct TimeSyncSample {
  int64_t rtt_us = 0;     // 0 when the measured round trip was negative
  int64_t offset_us = 0;
  // The measured round trip was negative (clock skew or a reordered reply): the sample is
  // used only when the cycle has no other.
  bool negative_rtt = false;
};

// ---- Cells shared with the controller ----------------------------------------------------

// The path's bandwidth-probe grant, one shared byte: 0 idle, 1 granted, 2 taken. The
// controller's probe scheduler grants (0 -> 1) one path at a time; the path's congestion
// controller takes it (1 -> 2) when a probe starts and releases it (store 0) whenever the
// probe ends. The path never stores 1. Copies share the byte; all operations are
// sequentially consistent.
class ProbeGrant {
 public:
  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kGranted = 1;
  static constexpr uint8_t kTaken = 2;

  ProbeGrant() : cell_(std::make_shared<std::atomic<uint8_t>>(kIdle)) {}

  uint8_t load() const noexcept { return cell_->load(); }
  // Controller side: 0 -> 1; false when the path is not idle.
  bool grant() noexcept {
    uint8_t expected = kIdle;
    return cell_->compare_exchange_strong(expected, kGranted);
  }
  // Path side: 1 -> 2; false when no grant is waiting.
  bool try_take() noexcept {
    uint8_t expected = kGranted;
    return cell_->compare_exchange_strong(expected, kTaken);
  }
  // Path side: the probe ended (for any reason).
  void release() noexcept { cell_->store(kIdle); }
  // Controller side: withdraw a grant or end an overrunning probe.
  void reset() noexcept { cell_->store(kIdle); }

 private:
  std::shared_ptr<std::atomic<uint8_t>> cell_;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedU64 = std::shared_ptr<std::atomic<uint64_t>>;
using SharedU32 = std::shared_ptr<std::atomic<uint32_t>>;
using SharedU8 = std::shared_ptr<std::atomic<uint8_t>>;
// The path's clock offset in µs, written by its time sync: server time = now_us + offset.
using ClockOffset = std::shared_ptr<std::atomic<int64_t>>;

inline SharedFlag make_flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }
inline SharedU64 make_u64(uint64_t v = 0) { return std::make_shared<std::atomic<uint64_t>>(v); }
inline SharedU32 make_u32(uint32_t v = 0) { return std::make_shared<std::atomic<uint32_t>>(v); }
inline SharedU8 make_u8(uint8_t v = 0) { return std::make_shared<std::atomic<uint8_t>>(v); }
inline ClockOffset make_clock_offset() { return std::make_shared<std::atomic<int64_t>>(0); }

// ---- Statistics --------------------------------------------------------------------------

// The path's statistics. The transmit loop writes most fields (after every burst and per
// feedback), the receive loop a few counters; the controller copies what it needs.
struct PathStats {
  std::string name;          // the interface name
  uint8_t sender_id = 0;     // the path's current sender_id (changes once on adoption)
  std::string cc_state;      // the congestion state's name; empty until the first burst
  uint64_t pacing_rate_bps = 0;
  // The highest rate the server received on the path within the congestion controller's
  // sustainable window, in intervals in which the path used its rate: what the path has
  // shown it carries. For a path never measured whose link fell short of its start rate, the
  // rate it started at (0: none, the pacing rate alone counts).
  uint64_t sustainable_bps = 0;
  double srtt_ms = 0.0;
  double min_rtt_ms = 0.0;   // 0 while no sample exists
  double loss = 0.0;         // the effective loss ratio the congestion controller used
  // The packets counted and lost over the latest Feedbacks that counted enough of them (see
  // LossWindow): what the path's health reads its loss on.
  uint64_t window_counted = 0;
  uint64_t window_lost = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t retransmits = 0;
  uint64_t fec_packets_sent = 0;
  uint32_t recv_rate_pps = 0;
  uint32_t peak_recv_rate_pps = 0;
  uint64_t server_delivered = 0;   // largest value the server reported
  uint64_t server_duplicates = 0;
  uint64_t server_late = 0;
  uint32_t jitter_us = 0;
  uint64_t lost = 0;               // the server's latest loss count
  uint64_t outstanding = 0;        // packets_sent - (server_delivered + lost), 0 when negative
  uint64_t retx_wire_bps = 0;
  // Data packets and resends the transmit loop dropped because they had waited longer than
  // the jitter buffer and would have reached the server too late.
  uint64_t late_dropped = 0;
  uint64_t interleaver_emitted = 0;
  uint64_t interleaver_force_flushes = 0;
  uint32_t interleaver_max_blocks_buffered = 0;
  bool interleaver_engaged = false;
  bool interleaver_clamped = false;  // the clamp flag handed over at path start
  double p99_hol_recovery_latency_ms = 0.0;
  uint8_t fec_redundancy_pct = 0;
  // The part of it that does not give way when the paths are short of capacity: what the
  // path's own loss asks for on a path without retransmission (0 otherwise).
  uint8_t fec_floor_pct = 0;
  uint64_t send_err_fatal = 0;
  uint64_t send_err_wouldblock = 0;
  uint64_t send_err_other = 0;
  uint64_t retransmit_requests_lost = 0;
  uint64_t local_nacks_fired = 0;     // retransmission requests queued for this path's failed sends
  uint64_t nack_count = 0;            // receive loop
  uint64_t negative_rtt_samples = 0;  // receive loop
  uint64_t rx_terminal_errors = 0;    // receive loop
  uint64_t rx_oversize_dropped = 0;   // receive loop: datagrams longer than the receive buffer
  uint16_t control_plane_port = 0;    // receive loop
};

// PathStats behind its mutex. Writers hold it for one update; readers copy under it. No code
// holds it across a send, a receive or a channel operation.
class SharedPathStats {
 public:
  SharedPathStats(std::string name, uint8_t sender_id) {
    stats_.name = std::move(name);
    stats_.sender_id = sender_id;
  }

  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu_);
    f(stats_);
  }
  PathStats snapshot() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  mutable std::mutex mu_;
  PathStats stats_;
};

// ---- The session's congestion reports ----------------------------------------------------

// The server's congestion report on one path, as the receive loop stores it.
struct CongestionStateEntry {
  double avg_latency_ms = 0.0;
  double baseline_ms = 0.0;
  uint64_t updated_us = 0;  // now_us when stored
  float owd_gradient = 0.0f;
  float latency_ratio = 0.0f;
  float delivery_rate = 0.0f;
  float spread_ms = 0.0f;
  uint8_t congestion_level = 0;
  uint8_t congestion_score = 0;
  uint8_t recommended_action = 0;
};

// Reports by sender_id, shared by the controller and every path's receive loop. Sharded by
// the low bits of the id so that paths storing their reports rarely meet on a lock; each
// operation holds one shard's lock briefly.
class CongestionStateMap {
 public:
  // Inserts or overwrites the whole entry of `sender_id`.
  void insert(uint8_t sender_id, const CongestionStateEntry& entry) {
    Shard& s = shard(sender_id);
    std::lock_guard lock(s.mu);
    s.slots[slot(sender_id)] = entry;
  }
  std::optional<CongestionStateEntry> get(uint8_t sender_id) const {
    const Shard& s = shard(sender_id);
    std::lock_guard lock(s.mu);
    return s.slots[slot(sender_id)];
  }
  // The controller erases a removed path's report, so that a new path reusing the id does
  // not inherit it.
  void erase(uint8_t sender_id) {
    Shard& s = shard(sender_id);
    std::lock_guard lock(s.mu);
    s.slots[slot(sender_id)].reset();
  }
  // Every entry, by ascending sender_id.
  std::vector<std::pair<uint8_t, CongestionStateEntry>> snapshot() const {
    std::vector<std::pair<uint8_t, CongestionStateEntry>> out;
    for (unsigned id = 0; id < 256; ++id)
      if (auto e = get(uint8_t(id))) out.emplace_back(uint8_t(id), *e);
    return out;
  }

 private:
  static constexpr unsigned kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::array<std::optional<CongestionStateEntry>, 256 / kShards> slots{};
  };
  Shard& shard(uint8_t id) { return shards_[id % kShards]; }
  const Shard& shard(uint8_t id) const { return shards_[id % kShards]; }
  static size_t slot(uint8_t id) { return id / kShards; }

  std::array<Shard, kShards> shards_{};
};

// ---- The controller's handle on a path ---------------------------------------------------

// Returned by sender::start_path and kept in the controller's path table for the life of
// the path. After stop_path the channel and threads are gone; the cells stay readable.
struct SenderHandle {
  // Where the controller queues the path's packets (try_send only; a full channel drops the
  // copy). Taken and dropped by stop_path, which makes the transmit loop drain and end.
  std::optional<channel::Sender<TxPacket>> packet_tx;
  std::shared_ptr<SharedPathStats> stats;
  SharedU64 pacing_bps;            // the current pacing rate; starts at the initial rate
  SharedFlag stop;                 // set once (swap) by stop_path; ends the receive loop
  SharedFlag handshake_confirmed;  // set by an accepting HandshakeAck or the first Feedback; never cleared
  SharedU32 fatal_send_errors;     // atomic increment by the send-error accounting
  // now_us at the latest server feedback: a Feedback or an accepting HandshakeAck; 0 until
  // the first. Not an RttAck: the server answers RTT pings also from a path it has no record
  // of (it restarted, or the Handshake was lost), so an RttAck only says that it listens. The
  // feedback watchdog, wire liveness and the sole-survivor test read this.
  SharedU64 last_reply_us;
  SharedU64 last_answer_us;        // now_us at the latest Feedback or RttAck; 0 until the first
  SharedFlag interface_removed;    // the controller's: skip the wait for the server's buffer
  SharedFlag interleaver_engage;   // the controller's: interleave now (read by the transmit loop)
  ProbeGrant probe_grant;
  std::optional<std::thread> tx_thread;
  std::optional<std::thread> rx_thread;
  uint8_t interleaver_depth = 1;   // the effective depth chosen by the controller
  // The path's transport: stop_path closes its receive side to end the receive loop's wait.
  std::shared_ptr<transport::DatagramTransport> transport;
};

}  // namespace corvane::sender
