#pragma once
// A stand-in for the server's receive engine, for tests of the client's paths: a UDP socket
// on loopback whose thread records every datagram and answers handshakes, challenges,
// time-sync requests and RTT probes as its policy says. Feedback, Nack and CongestionState
// go out when a test asks for them. Uses the shared codec, so both ends read one format.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/auth/keys.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"
#include "common/transport/udp_transport.hpp"

namespace corvane::test {

struct FakeServerPolicy {
  // Handshake authentication: when set, a Handshake is answered with a challenge and only a
  // HandshakeAuth whose MAC verifies gets the HandshakeAck.
  std::optional<auth::PskKey> psk{};
  bool send_ack = true;          // false: the HandshakeAck is lost
  uint8_t ack_accepted = 1;
  uint8_t assign_sender_id = 0;  // 0: no assignment
  uint16_t control_plane_port = 0;
  std::optional<uint8_t> reject_reason{};  // answer with a HandshakeReject instead
  bool answer_probes = true;             // RttAck for every ProbeRtt
  bool answer_time_sync = true;
  int64_t clock_offset_us = 0;           // server clock = client now_us + this
  // Periodic Feedback (as the server sends to admitted senders) once a Handshake arrived;
  // 0 = only on demand. It reports the Data and Retransmit packets of the interval.
  uint32_t feedback_interval_ms = 0;
};

struct ReceivedDatagram {
  std::vector<uint8_t> bytes;
  transport::Header header;
  uint64_t at_us = 0;
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerPolicy policy = {});
  // Bound to `bind` instead of 127.0.0.1:0 (a test that serves a network namespace).
  FakeServer(FakeServerPolicy policy, const transport::SocketAddr& bind);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  transport::SocketAddr addr() const { return addr_; }
  void set_policy(const FakeServerPolicy& p);

  // Sends to the peer of the latest datagram (nothing before one arrived).
  bool send(const transport::Packet& p);
  bool send_feedback(const transport::Feedback& fb, uint8_t sender_id = 0);
  bool send_nack(std::span<const transport::NackRange> ranges, uint8_t sender_id = 0);
  bool send_congestion_state(const transport::CongestionStatePayload& c, uint8_t sender_id);
  bool send_control(std::vector<uint8_t> payload, uint32_t seq = 0);
  bool send_raw(std::span<const uint8_t> datagram);

  // A copy of everything received so far, in arrival order.
  std::vector<ReceivedDatagram> received() const;
  std::vector<ReceivedDatagram> received_of(transport::PacketType t) const;
  size_t count_of(transport::PacketType t) const;
  // Waits (bounded) until `pred` holds over the received datagrams.
  bool wait_until(const std::function<bool(const std::vector<ReceivedDatagram>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_count(transport::PacketType t, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void run();
  void answer(const transport::Packet& p, const transport::SocketAddr& from);
  void periodic_feedback();
  bool send_to_peer(std::span<const uint8_t> datagram);

  std::shared_ptr<transport::UdpTransport> socket_;
  transport::SocketAddr addr_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  FakeServerPolicy policy_;
  std::vector<ReceivedDatagram> received_;
  std::optional<transport::SocketAddr> peer_;
  std::optional<std::vector<uint8_t>> last_handshake_body_;
  uint8_t last_handshake_sender_ = 0;
  bool handshake_seen_ = false;  // the path is admitted: periodic Feedback may start
  uint32_t data_in_interval_ = 0;
  uint64_t last_feedback_us_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::test
