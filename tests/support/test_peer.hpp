#pragma once
// A client path for tests against a running server over real UDP on loopback: it performs
// the handshake, sends Data, Retransmit, TimeSync, ProbeRtt and SessionEnd packets with the
// shared codec, and collects every reply the server sends back (decoded) on a thread of its
// own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::test {

class TestPeer {
 public:
  explicit TestPeer(const transport::SocketAddr& server);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Sends Handshake packets (every 100 ms) until a HandshakeAck arrives; adopts the
  // sender_id it carries. Error: what came back instead, or nothing within `timeout`.
  Status<std::string> handshake(uint64_t session_id, uint8_t requested_id, uint32_t jitter_buffer_ms = 0,
                                uint32_t min_jitter_buffer_ms = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void send_data(uint32_t seq, std::span<const uint8_t> chunk);
  void send_retransmit(uint32_t seq, std::span<const uint8_t> chunk);
  void send_time_sync();
  // Its timestamp comes back in the RttAck.
  void send_probe_rtt(uint64_t timestamp_us);
  void send_session_end();
  void send(const transport::Packet& p);
  // A datagram exactly as given (a packet protected by the caller, or noise).
  void send_raw(std::span<const uint8_t> datagram);

  uint8_t sender_id() const noexcept { return sender_id_; }
  uint16_t local_port() const noexcept { return local_port_; }

  // Waits until `count` replies of `type` have arrived (all replies so far are kept).
  bool wait_for(transport::PacketType type, size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<transport::Packet> replies(transport::PacketType type) const;

 private:
  void receive_loop();

  int fd_ = -1;
  uint16_t local_port_ = 0;
  transport::SocketAddr server_;
  uint8_t sender_id_ = 0;
  uint32_t control_seq_ = 0;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<transport::Packet> replies_;
  bool stopping_ = false;
  std::thread rx_;
};

// A loopback UDP listener that collects every datagram it receives, in order.
class UdpCollector {
 public:
  UdpCollector();
  ~UdpCollector();
  UdpCollector(const UdpCollector&) = delete;
  UdpCollector& operator=(const UdpCollector&) = delete;

  uint16_t port() const noexcept { return port_; }
  // Waits until at least `bytes` bytes have arrived.
  bool wait_for_bytes(size_t bytes, std::chrono::milliseconds timeout);
  std::vector<uint8_t> joined() const;
  size_t datagrams() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::vector<uint8_t>> got_;
  size_t bytes_ = 0;
  bool stopping_ = false;
  std::thread rx_;
};

// A loopback UDP port that is free at the time of the call.
uint16_t free_udp_port();

}  // namespace corvane::test
