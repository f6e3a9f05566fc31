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

#include "common/auth/keys.hpp"
#include "common/result.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::test {

// How a path authenticates its handshake, and the answer it got.
struct PeerAuth {
  std::optional<auth::PskKey> key;  // answers a HandshakeChallenge with it; none: no answer
  bool device_auth = false;         // the body says it signs with a device key
  transport::DeviceId device_id{};  // written into the long body
  bool id_assign = false;
};
struct HandshakeOutcome {
  enum Kind { Ack, Reject, Silence } kind = Silence;
  uint8_t reason = 0;  // of a Reject
  bool challenged = false;
};

class TestPeer {
 public:
  explicit TestPeer(const transport::SocketAddr& server);
  // Bound to another loopback address (127.0.0.x), for peers from many addresses.
  TestPeer(const transport::SocketAddr& server, const std::string& local_ip);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Sends Handshake packets (every 100 ms) until a HandshakeAck arrives; adopts the
  // sender_id it carries. Error: what came back instead, or nothing within `timeout`.
  Status<std::string> handshake(uint64_t session_id, uint8_t requested_id, uint32_t jitter_buffer_ms = 0,
                                uint32_t min_jitter_buffer_ms = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The handshake with challenge-response: sends the Handshake (again after 300 ms without
  // a challenge, or 1.5 s after answering one, as a lost datagram on either side would
  // otherwise end it), answers every challenge with `a.key`, and waits for the final answer. Adopts
  // the sender_id of a HandshakeAck. Silence: no final answer within `timeout`.
  HandshakeOutcome handshake_auth(uint64_t session_id, uint8_t requested_id, const PeerAuth& a,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Data and Retransmit go out protected from now on: the MAC form with the key, or the AEAD
  // form with consecutive counters from `next_counter`.
  void protect_mac(auth::DataMacKey key) { mac_key_ = std::move(key); }
  void protect_aead(auth::DataAeadKey key, uint64_t next_counter = 0) {
    aead_key_ = std::move(key);
    next_counter_ = next_counter;
  }
  uint64_t next_counter() const noexcept { return next_counter_; }
  // The last datagram sent, exactly as it went out.
  const std::vector<uint8_t>& last_sent() const noexcept { return last_sent_; }
  // A datagram exactly as given (a packet protected by the caller, or noise).
  void send_raw(std::span<const uint8_t> datagram);

  void send_data(uint32_t seq, std::span<const uint8_t> chunk);
  void send_retransmit(uint32_t seq, std::span<const uint8_t> chunk);
  void send_time_sync();
  // Its timestamp comes back in the RttAck.
  void send_probe_rtt(uint64_t timestamp_us);
  void send_session_end();
  void send(const transport::Packet& p);

  uint8_t sender_id() const noexcept { return sender_id_; }
  // Puts another path's id into the headers from now on (a spoofer's move).
  void set_sender_id(uint8_t id) noexcept { sender_id_ = id; }
  uint16_t local_port() const noexcept { return local_port_; }

  // Waits until `count` replies of `type` have arrived (all replies so far are kept).
  bool wait_for(transport::PacketType type, size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<transport::Packet> replies(transport::PacketType type) const;

 private:
  void receive_loop();

  int fd_ = -1;
  uint16_t local_port_ = 0;
  std::optional<auth::DataMacKey> mac_key_;
  std::optional<auth::DataAeadKey> aead_key_;
  uint64_t next_counter_ = 0;
  std::vector<uint8_t> last_sent_;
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

// A loopback UDP or TCP port that is free at the time of the call, outside the kernel's
// ephemeral range (read from /proc/sys/net/ipv4/ip_local_port_range); throws, saying why,
// when that range leaves no room.
uint16_t free_udp_port();
uint16_t free_tcp_port();

}  // namespace corvane::test
