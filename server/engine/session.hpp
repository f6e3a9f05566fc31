#pragma once
// The engine's two records: one SenderState per client path (keyed by its 8-bit sender_id)
// and one SessionState per client session (keyed by its 64-bit session_id). Both are owned
// by the engine's main loop and touched by nothing else.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/auth/keys.hpp"
#include "common/fec_sw/decoder.hpp"
#include "server/stream/fec_rq_repair.hpp"
#include "common/transport/payloads.hpp"
#include "common/transport/socket_addr.hpp"
#include "common/windowed_max.hpp"
#include "server/reports/feedback.hpp"
#include "server/ingress/inbound.hpp"
#include "server/stream/jitter_buffer.hpp"
#include "server/stream/loss_tracker.hpp"
#include "server/reports/metrics_state.hpp"
#include "server/engine/replay_window.hpp"
#include "server/stream/session_output.hpp"

namespace corvane::receiver {

using transport::DeviceId;

// One path of a client.
struct SenderState {
  // A new record: no keys, no session, statistics at their start values, timers at now.
  SenderState(const transport::SocketAddr& addr, ReplyRoutePtr route, uint32_t feedback_interval_ms,
              uint64_t now_us);

  // Every attach starts the path's statistics afresh; keys, route, address, MAC text and
  // session are left alone.
  void reset_statistics(uint32_t feedback_interval_ms, uint64_t now_us);

  feedback::CongestionDetector congestion;
  std::optional<uint64_t> pinned_conn_id;  // QUIC connection the member is bound to
  std::optional<auth::DataAeadKey> aead_key;
  std::optional<auth::DataMacKey> mac_key;
  transport::SocketAddr addr;
  LossTracker loss;
  std::string mac;  // interface MAC text of the path, "" until its handshake
  ReplyRoutePtr route;
  uint64_t last_feedback_us;
  uint64_t last_nack_step_us;
  uint64_t rate_bytes = 0;  // every datagram of the sender in the rate window
  uint64_t rate_packets = 0;
  uint64_t rate_retransmits = 0;
  uint64_t rate_window_start_us;
  uint64_t throughput_bps = 0;
  double retransmit_rate_pct = 0.0;
  uint64_t session_id = 0;  // 0: in no session
  double owd_ms = 0.0;
  double error_rate_pct = 0.0;
  uint64_t fec_rx_total = 0;
  uint64_t retransmits_total = 0;
  uint64_t early_congestion_total = 0;
  uint64_t active_congestion_total = 0;
  uint64_t last_seen_us;
  uint8_t congestion_level = 0;
  // Loss-tracker totals of this record's earlier attaches (an attach restarts the tracker),
  // so the published totals never go down.
  RetiredCounts earlier_attaches;

  // Everything this record has counted since it was made: earlier attaches and the current
  // tracker.
  RetiredCounts lifetime_counts() const noexcept;
};

// The jitter-buffer bounds of a handshake in microseconds, (lower, upper): upper at least 1,
// lower at most upper, each multiplication saturating.
std::pair<uint64_t, uint64_t> jitter_bounds_us(uint64_t jitter_buffer_ms, uint64_t min_jitter_buffer_ms) noexcept;

// One client session: its member paths, its jitter buffer, repair state and output.
struct SessionState {
  SessionState(uint64_t jitter_buffer_ms, uint64_t min_jitter_buffer_ms, uint64_t timeout_us, uint64_t now_us);

  std::vector<uint8_t> senders;  // members, in the order they joined
  std::optional<uint64_t> grace_deadline_us;
  uint64_t grace_ms;             // the creating handshake's jitter_buffer_ms
  uint64_t jitter_buffer_ms;
  uint64_t min_jitter_buffer_ms;
  uint64_t timeout_us;           // the handshake's inactivity time-out; 0: never times out
  // Until the first data packet the server's own time-out applies, whatever the handshake
  // asked: a handshake alone must not hold a session slot for hours.
  bool data_received = false;
  uint64_t created_us;
  uint64_t last_activity_us;
  uint64_t last_delivery_us;
  // Whether its client resends what the server asks for, so that its buffer keeps room for a
  // resend. The handshake does not say (the strategy that turns resending on or off stays on
  // the client), so the session's own traffic tells: a Retransmit settles it for the
  // session, as a client keeps its strategy for the whole session. Until one comes the
  // session is taken to resend, and a first loss finds room for its repair, unless its
  // requests have gone unanswered for kUnansweredRequestsUs, or for twice the buffer's upper
  // bound where that is longer: a client that resends answers within its buffer or not at
  // all (it skips a resend that would come too late), and 2 s of requests are many holes
  // asked for, so one lost request or one resend skipped is not taken for a client that
  // never resends.
  static constexpr uint64_t kUnansweredRequestsUs = 2'000'000;
  bool resent = false;             // a Retransmit of one of its paths has arrived
  uint64_t first_request_us = 0;   // its first Nack while none was answered; 0: none yet
  bool carries_retransmission(uint64_t now_us) const noexcept;
  // The repair floors reckoned over the jitter buffer's decay interval; the buffer's floor is
  // their highest.
  WindowedMax repair_floors{jitter_buffer::JitterBuffer::kDecayIntervalUs};
  // How late its holes fill with their own packets: the Nack wait while a path's delay is
  // unknown.
  HoleLateness hole_lateness;
  // Its output was pushed to and its writer not woken yet (it is in outputs_to_wake).
  bool wake_owed = false;
  DeviceId device_id{};
  uint32_t label_id = 0;
  std::optional<uint16_t> monitor_port;
  jitter_buffer::JitterBuffer jb;
  fec_sw::FecSwDecoder sw_decoder;
  fec::RqBlockSet rq_decoders;
  std::unique_ptr<SessionOutput> output;
  // AEAD anti-replay windows by sender_id. They live as long as the session, so a path that
  // re-attaches (even after its record was pruned) continues its window and a counter it
  // already used is never accepted twice under the same keys.
  std::map<uint8_t, ReplayWindow> replay;
  double min_owd_ms = std::numeric_limits<double>::max();
  double max_owd_ms = 0.0;
  double min_jitter_ms = std::numeric_limits<double>::max();
  double max_jitter_ms = 0.0;

  bool has_member(uint8_t sender_id) const noexcept;
  // now + the grace period, saturating.
  uint64_t grace_deadline_from(uint64_t now_us) const noexcept;
};

// A port set for one stream through the administration API.
struct PortBinding {
  DeviceId device_id{};
  uint32_t label_id = 0;
  uint16_t monitor_port = 0;
};

}  // namespace corvane::receiver
