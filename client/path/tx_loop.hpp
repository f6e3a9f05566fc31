#pragma once
// The path's transmit loop (thread "sender-tx-<iface>"): the handshake gate and its
// retries, adoption of a server-assigned sender_id, the path's send queue, paced bursts under
// the congestion controller, FEC and interleaving, RTT pings, time sync, statistics, and the
// orderly end (drain, wait for the server's jitter buffer, SessionEnd).
//
// The loop is a class whose passes take the time as an argument, so tests drive it pass by
// pass; tx_loop() is the thin thread body that reads the clock and sleeps.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/path/congestion.hpp"
#include "client/path/fec_application.hpp"
#include "client/path/handshake.hpp"
#include "client/path/interleaver.hpp"
#include "client/path/late_data.hpp"
#include "client/path/loss_window.hpp"
#include "client/path/path_pacing.hpp"
#include "client/path/path_params.hpp"
#include "client/shared/path_shared.hpp"
#include "client/path/rate_window.hpp"
#include "client/path/send_errors.hpp"
#include "client/path/time_sync.hpp"
#include "client/path/tx_packets.hpp"

namespace corvane::sender {

inline constexpr size_t kSendQueueLimit = 512;
inline constexpr uint64_t kGateSleepUs = 2'000;
inline constexpr size_t kHolRingSize = 64;
// The shortest wait of an idle path for its own duties: a duty due more often than this (an
// RTT ping interval under 5 ms) is served every 5 ms while nothing is sent, instead of waking
// the thread every pacing pause; input ends the wait at any time.
inline constexpr uint64_t kIdleMinWaitUs = 5'000;

struct TxLoopArgs {
  uint8_t sender_id = 0;
  std::string iface;
  std::shared_ptr<transport::DatagramTransport> transport;
  transport::SocketAddr server_addr;
  std::shared_ptr<const std::vector<uint8_t>> handshake_body;  // null: the MAC text was malformed
  std::shared_ptr<const auth::PskKey> psk;
  bool id_assign = false;
  uint64_t session_id = 0;
  bool aead = false;  // encryption on and the path is not QUIC
  auth::DataCipher cipher = auth::DataCipher::Aes256Gcm;
  std::shared_ptr<HandshakeCells> handshake;

  config::InterfaceType iface_type = config::InterfaceType::Ethernet;
  config::CongestionConfig congestion;
  uint64_t initial_rate_bps = 0;  // the configured rate
  uint64_t start_rate_bps = 0;    // the rate the path starts at (0: the configured rate)
  uint64_t min_rate_bps = 10'000;
  FecSettings fec;
  uint8_t interleaver_depth = 1;
  uint32_t interleaver_max_hold_ms = 50;
  bool interleaver_clamped = false;
  double time_sync_interval_s = 60.0;
  uint32_t time_sync_rounds = 10;
  uint64_t handshake_retry_delay_s = 1;
  uint64_t target_bitrate_bps = 0;
  uint64_t jitter_buffer_ms = 0;
  bool enable_arq = true;

  channel::Receiver<TxPacket> packets;
  channel::Receiver<FeedbackSample> feedback;
  channel::Receiver<TimeSyncSample> time_sync;
  std::shared_ptr<TimeSyncRequests> time_sync_requests;  // each request is recorded before it goes out
  channel::Sender<uint32_t> retransmit_tx;
  std::optional<channel::Sender<CrossPathRepair>> cross_path_tx;

  std::shared_ptr<SharedPathStats> stats;
  SharedU64 pacing_bps;
  SharedFlag handshake_confirmed;
  SharedU32 fatal_send_errors;
  SharedFlag interface_removed;
  SharedFlag suppressed;
  SharedFlag interleaver_engage;
  // The share of its FEC redundancy every path may send, in thousandths (the session's
  // one cell; the controller lowers it while the paths cannot carry the stream with its
  // FEC). Absent: all of it.
  SharedU32 fec_scale_permille;
  ClockOffset clock_offset;
  ProbeGrant probe_grant;
  SessionLogFn session_log;
  std::shared_ptr<AeadCounters> aead_counters;
  // Rung after a pass that changed what the dispatch loop reads: the statistics that follow
  // a server Feedback, a new pacing rate, an adopted sender_id, a probe grant handed back.
  std::shared_ptr<channel::Waker> controller_wake;
};

// The wait before SessionEnd, all in ms: what the path's bytes take at the target bitrate
// beyond the time actually spent, plus the server's jitter buffer and a quarter of it.
struct DrainWait {
  uint64_t expected_duration_ms = 0;
  uint64_t actual_duration_ms = 0;
  uint64_t extra_wait_ms = 0;
  uint64_t jitter_buffer_ms = 0;
  uint64_t grace_ms = 0;
  uint64_t total_wait_ms = 0;
};
DrainWait drain_wait(uint64_t bytes_sent, uint64_t target_bitrate_bps, uint64_t actual_duration_ms,
                     uint64_t jitter_buffer_ms) noexcept;

// The wait before the Handshake is sent again after `retries` earlier resends: 0.5 s, then
// doubling, never more than `cap_s` seconds (the path's handshake_retry_delay_s).
uint64_t handshake_retry_delay_us(uint32_t retries, uint64_t cap_s) noexcept;

// An RTT ping is due: none sent yet, or `interval_ms` (any value, saturated) has passed since
// the last one.
bool rtt_ping_due(std::optional<uint64_t> last_us, uint64_t now_us, uint64_t interval_ms) noexcept;

// The instants at which a path's loop next has work of its own, without a packet, a Feedback,
// a time-sync reply or a ring coming in (none: that duty has nothing pending).
struct TxDutyTimes {
  std::optional<uint64_t> rtt_ping_us = std::nullopt;
  std::optional<uint64_t> time_sync_us = std::nullopt;         // next request, end of the reply wait, next cycle
  std::optional<uint64_t> handshake_resend_us = std::nullopt;  // while the server has not taken the Handshake
  std::optional<uint64_t> probe_end_us = std::nullopt;         // a probe's time runs out or its feedback goes stale
  std::optional<uint64_t> retx_rate_us = std::nullopt;         // the retransmission rate window moves on
};

// The end of an idle path's wait after a pass at `now_us`: its earliest duty, but never
// sooner than `min_wait_us` (the thread passes max(kIdleMinWaitUs, pacing pause): a path
// passes no faster than its pace, and a duty that is due again at once does not make it
// spin). None: no duty pending, the wait ends only on input.
std::optional<uint64_t> idle_wait_until_us(uint64_t now_us, uint64_t min_wait_us, const TxDutyTimes& duties) noexcept;

// WARN "Cross-path FEC repair channel full at flush, dropping final block" {sender_id}.
void emit_flush_repair_dropped(uint8_t sender_id);

class TxLoop {
 public:
  enum class PassOutcome { Sent, Gated, ChannelClosed };
  struct PassResult {
    PassOutcome outcome = PassOutcome::Sent;
    PacingPause pause;
    // Nothing is left to send (send queue and interleaver empty) and the controller is not
    // probing: the next pass has work only once a packet arrives.
    bool idle = false;
  };

  // Builds the congestion controller, FEC, interleaver and time sync; logs the start.
  TxLoop(TxLoopArgs args, uint64_t now_us);

  // Sends the first Handshake. False (after its warning) when the path has no Handshake
  // body: the loop must end without sending anything.
  bool begin(uint64_t now_us);
  // One pass of the main loop, without its pause (the result says how long to pause).
  PassResult pass(uint64_t now_us);
  // The wait of an idle path: blocks until the Packet channel holds a packet (taken into the
  // send queue) or is disconnected (left to the next pass to see), until the path's waker is
  // rung (a Feedback, a time-sync reply, a reply the receive loop hands over; the waker is
  // the one the channels ring on a send, when they have one), or until `until_us` (none:
  // no limit) on the now_us() clock.
  void wait_for_work(std::optional<uint64_t> until_us);
  // When this path next has work of its own (after a pass).
  TxDutyTimes duty_times() const;
  // The end once the Packet channel closed: everything queued goes out unpaced, the FEC is
  // completed. Returns false when the interface was removed (no wait, no SessionEnd).
  bool drain(uint64_t now_us);
  // The wait values for the time since the start.
  DrainWait end_wait(uint64_t now_us) const;
  // Keep-alives during the wait, SessionEnd three times, final statistics. Sleeps.
  void finish();

  uint8_t sender_id() const noexcept { return builder_.sender_id(); }
  uint64_t packets_sent() const noexcept { return packets_sent_; }
  uint64_t bytes_sent() const noexcept { return bytes_sent_; }
  uint64_t retransmits() const noexcept { return retransmits_; }
  uint64_t fec_packets_sent() const noexcept { return fec_packets_sent_; }
  uint64_t late_dropped() const noexcept { return late_drops_.total(); }
  const SendErrorCounters& send_errors() const noexcept { return errors_; }
  size_t queued() const noexcept { return send_queue_.size(); }
  const congestion::CongestionController& cc() const noexcept { return cc_; }

 private:
  using SendResult = Result<size_t, transport::TransportError>;
  SendResult send(const std::vector<uint8_t>& wire);
  // A burst's packets wait in `burst_` and leave together in flush_burst; what follows a
  // send (counters, rate windows, resend requests, log lines) is applied there, packet by
  // packet, in their order.
  enum class OutKind : uint8_t { Data, Retransmit, Filler, Repair, ProbeFill };
  struct Outgoing {
    std::vector<uint8_t> wire;
    OutKind kind = OutKind::Data;
    uint32_t seq = 0;
    const char* fail_message = nullptr;  // repairs: the line of a failure
  };
  void queue_out(std::vector<uint8_t> wire, OutKind kind, uint32_t seq = 0, const char* fail_message = nullptr);
  // Sends the queued burst; the number of packets the transport took.
  uint32_t flush_burst(uint64_t now_us);
  bool after_send(const Outgoing& o, const SendResult& r, uint64_t now_us);
  bool refill_and_gate(uint64_t now_us);  // false: the channel is disconnected
  void enqueue(TxPacket&& p);
  void maybe_retry_handshake(uint64_t now_us);
  void maybe_adopt();
  // `taken`: data and special packets taken from send_queue this pass, at most one burst.
  uint32_t burst_phase1(uint32_t burst, uint32_t& taken, uint64_t now_us);
  uint32_t burst_phase2(uint32_t burst, uint32_t sent, uint32_t taken, bool& ran_dry, uint64_t now_us);
  // A data packet or resend taken from send_queue: its queueing age is noted, and false
  // (the packet is dropped and counted) when it can no longer reach the server in time.
  bool still_in_time(const TxPacket& p, uint64_t now_us);
  void report_late_drops(uint64_t now_us);
  // A data packet on its way out: into the interleaver and the FEC encoder.
  void admit_data(const TxPacket& p, uint64_t now_us);
  void queue_special(const TxPacket& p);
  void feed_fec(const TxPacket& p, FeedPhase phase, uint64_t now_us);
  // Sends a repair batch where its route says (seq: the packet that completed it).
  void route_fec(RepairBatch& batch, uint32_t seq, FeedPhase phase, uint64_t now_us);
  void publish(uint64_t now_us);
  void ring_controller() const;
  void on_feedback(const FeedbackSample& fb, uint64_t now_us);
  void record_feedback_stats(const FeedbackSample& fb, uint64_t now_us);
  void rtt_ping(uint64_t now_us);
  void time_sync_step(uint64_t now_us);
  void write_session_log(const std::string& line) const;
  double p99_hol_ms() const;

  TxLoopArgs a_;
  uint64_t start_us_;
  congestion::CongestionController cc_;
  congestion::CcLineTracker cc_line_;
  FecApplication fec_;
  Interleaver<TxPacket> interleaver_;
  TimeSyncCycle time_sync_;
  PathPacer pacer_;
  PacketBuilder builder_;
  bool gate_on_;

  std::deque<TxPacket> send_queue_;
  std::vector<Outgoing> burst_;
  std::vector<std::span<const uint8_t>> burst_views_;
  std::vector<SendResult> burst_results_;
  SendErrorCounters errors_;
  RateWindow retx_rate_;
  LossWindow loss_window_;
  uint64_t packets_sent_ = 0;
  uint64_t bytes_sent_ = 0;
  uint64_t retransmits_ = 0;
  uint64_t fec_packets_sent_ = 0;
  uint64_t units_sent_ = 0;  // packets of every kind the pacer paid for
  uint64_t counted_sent_ = 0;  // of them, data packets and resends
  LateDrops late_drops_;
  QueueAges queue_ages_;
  bool trace_cc_ = false;  // the cc_feedback line is written: queueing ages are gathered for it
  std::array<double, kHolRingSize> hol_ring_{};
  size_t hol_next_ = 0;
  size_t hol_count_ = 0;
  std::optional<uint64_t> prev_feedback_us_;
  uint32_t ping_seq_ = 0;
  std::optional<uint64_t> last_ping_us_;
  uint64_t handshake_first_us_ = 0;
  uint64_t handshake_sent_us_ = 0;
  uint32_t handshake_retries_ = 0;
  bool adoption_done_ = false;
  // The statistics the next publish writes carry what a Feedback or an adoption changed.
  bool ring_owed_ = false;
};

// The thread body: runs the loop to its end.
void tx_loop(TxLoopArgs args);

}  // namespace corvane::sender
