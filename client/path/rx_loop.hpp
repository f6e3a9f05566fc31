#pragma once
// The path's receive loop (thread "sender-rx-<iface>"): reads the server's replies and turns
// them into shared state (confirmation, the latest reply time, statistics, the congestion
// report map) and into messages for the transmit loop (feedback and time-sync samples) and
// for the controller (retransmission requests).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/path/feedback_rate.hpp"
#include "client/path/handshake.hpp"
#include "client/path/time_sync.hpp"
#include "client/shared/path_shared.hpp"
#include "common/channel.hpp"
#include "common/transport/datagram_transport.hpp"

namespace corvane::sender {

inline constexpr uint32_t kRetransmitBudgetPerPacket = 4096;
inline constexpr auto kRxReadTimeout = std::chrono::milliseconds(10);

struct RxLoopArgs {
  uint8_t sender_id = 0;  // as started; log fields and HandshakeAuth use it
  std::shared_ptr<transport::DatagramTransport> transport;
  transport::SocketAddr server_addr;
  SharedFlag stop;
  SharedFlag handshake_confirmed;
  SharedU64 last_reply_us;   // the latest server feedback (Feedback, accepting HandshakeAck)
  SharedU64 last_answer_us;  // the latest Feedback or RttAck
  std::shared_ptr<HandshakeCells> handshake;
  std::shared_ptr<SharedPathStats> stats;
  channel::Sender<FeedbackSample> feedback_tx;
  channel::Sender<TimeSyncSample> time_sync_tx;
  // The transmit loop's open TimeSync requests; a reply to none of them is no sample.
  std::shared_ptr<TimeSyncRequests> time_sync_requests;
  channel::Sender<uint32_t> retransmit_tx;
  bool enable_arq = true;
  std::shared_ptr<CongestionStateMap> congestion_states;
  // Given together, and only when both exist: challenges are answered with them.
  std::shared_ptr<const auth::PskKey> psk;
  std::shared_ptr<const std::vector<uint8_t>> handshake_body;
  // Rung after every CongestionState and Control reply and after a Feedback that confirmed
  // the handshake: each changes what the dispatch loop reads (congestion report, handshake
  // state, confirmation). Any other Feedback is news to it only once the transmit loop has
  // applied it, and that loop rings it then: one wake-up per Feedback, not two.
  std::shared_ptr<channel::Waker> controller_wake;
  // The transmit loop's wait (its channels ring it too): rung after a Control reply, whose
  // acknowledgement or assigned sender_id that loop acts on.
  std::shared_ptr<channel::Waker> tx_wake;
};

class RxLoop {
 public:
  explicit RxLoop(RxLoopArgs args);

  // Until `stop` is set or a receive fails for good.
  void run();

  // One received datagram; `now` is the loop's one clock reading for it.
  void handle_datagram(std::span<const uint8_t> datagram, const transport::SocketAddr& from, uint64_t now);

 private:
  // True when this call confirmed the handshake.
  bool confirm(const char* message);
  // True when the Feedback confirmed the handshake.
  bool on_feedback(std::span<const uint8_t> payload, uint64_t header_ts_us, uint64_t now);
  void on_rtt_ack(std::span<const uint8_t> payload, uint64_t now);
  void on_nack(std::span<const uint8_t> payload);
  void on_time_sync_ack(std::span<const uint8_t> payload, uint32_t seq, uint64_t now);
  void on_congestion_state(std::span<const uint8_t> payload, uint8_t header_sender_id, uint64_t now);
  void on_control(std::span<const uint8_t> payload, uint32_t seq, uint64_t now);
  uint32_t request(uint32_t start, uint32_t count, uint32_t budget);

  RxLoopArgs a_;
  HandshakeResponder responder_;
  FeedbackRateClock rate_clock_;
};

void rx_loop(RxLoopArgs args);

}  // namespace corvane::sender
