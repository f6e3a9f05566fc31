#pragma once
// The path's handshake: the Handshake body it announces itself with, its sending, and the
// receive thread's handling of the server's replies (challenge, acknowledgement, rejection).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/auth/keys.hpp"
#include "common/transport/datagram_transport.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::sender {

// What the Handshake body is made of.
struct HandshakeFields {
  uint64_t jitter_buffer_ms = 0;
  uint64_t min_jitter_buffer_ms = 0;
  uint64_t session_id = 0;
  uint64_t session_timeout_s = 0;
  std::string mac;  // "aa:bb:cc:dd:ee:ff" or empty
  bool id_assign = false;
  bool device_auth = false;
  transport::DeviceId device_id{};
  std::optional<std::string> stream_label;
};

// The body as sent (25 or 47 bytes). Values too large for their field saturate. No body
// when the MAC text is neither empty nor six ':'-separated hexadecimal bytes.
std::optional<std::vector<uint8_t>> build_handshake_body(const HandshakeFields& f);

// Sends the Handshake control packet and logs the outcome; a failure changes nothing.
void send_handshake(transport::DatagramTransport& transport, const transport::SocketAddr& server,
                    uint8_t sender_id, std::span<const uint8_t> body);

// Cells the receive thread writes and the transmit thread reads.
struct HandshakeCells {
  std::atomic<bool> acked{false};
  std::atomic<uint8_t> assigned_sender_id{0};  // 0 = none
};

// What the receive loop's handshake handling needs of the path.
struct HandshakeResponder {
  uint8_t sender_id = 0;  // as the path was started; answers and log fields use it
  transport::DatagramTransport* transport = nullptr;
  transport::SocketAddr server;
  std::shared_ptr<const auth::PskKey> psk;                  // both present or both absent
  std::shared_ptr<const std::vector<uint8_t>> handshake_body;
  HandshakeCells* cells = nullptr;
};

// A Control payload that is a HandshakeAck saying "accepted": the server admitted the path.
bool accepting_ack(std::span<const uint8_t> payload) noexcept;

// One Control packet from the server. Returns the control-plane port an accepting
// HandshakeAck advertises, for the caller to record in PathStats.
std::optional<uint16_t> handle_control(const HandshakeResponder& r, std::span<const uint8_t> payload, uint32_t seq);

}  // namespace corvane::sender
