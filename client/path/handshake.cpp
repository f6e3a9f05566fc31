#include "client/path/handshake.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/byte_io.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"

namespace corvane::sender {
namespace {

constexpr std::string_view kTarget = "corvane_client::sender";

template <class T>
T saturate(uint64_t v) {
  return T(std::min<uint64_t>(v, std::numeric_limits<T>::max()));
}

}  // namespace

std::optional<std::vector<uint8_t>> build_handshake_body(const HandshakeFields& f) {
  const auto mac = transport::parse_mac_text(f.mac);
  if (!mac) return std::nullopt;
  transport::HandshakeBody b;
  // A value beyond a field's width is sent as the largest the field holds, never wrapped
  // into a small one (a 70000 s timeout must not become 4464 s).
  b.jitter_buffer_ms = saturate<uint32_t>(f.jitter_buffer_ms);
  b.session_id = f.session_id;
  b.session_timeout_s = saturate<uint16_t>(f.session_timeout_s);
  b.mac = *mac;
  b.min_jitter_buffer_ms = saturate<uint32_t>(f.min_jitter_buffer_ms);
  b.id_assign = f.id_assign;
  b.device_auth = f.device_auth;
  b.device_id = f.device_id;
  b.stream_label_hash = f.stream_label ? transport::stream_label_hash(*f.stream_label) : 0;
  return transport::encode_handshake(b);
}

void send_handshake(transport::DatagramTransport& transport, const transport::SocketAddr& server,
                    uint8_t sender_id, std::span<const uint8_t> body) {
  transport::Packet p;
  p.packet_type = transport::PacketType::Control;
  p.sender_id = sender_id;
  p.timestamp_us = now_us();
  p.payload = Bytes::copy_from(body);
  auto r = transport.send_to(transport::encode_packet(p), server);
  if (r) LOG_INFO(kTarget, "Handshake sent", {{"sender_id", sender_id}});
  else LOG_WARN(kTarget, fmt::format("Handshake send failed: {}", r.error().to_string()), {{"sender_id", sender_id}});
}

namespace {

void answer_challenge(const HandshakeResponder& r, std::span<const uint8_t> payload, uint32_t seq) {
  if (payload.size() < transport::HANDSHAKE_CHALLENGE_LEN || !r.psk || !r.handshake_body) return;
  transport::HandshakeAuth a;
  std::copy_n(payload.begin() + 1, a.nonce.size(), a.nonce.begin());
  a.tag = auth::handshake_mac(*r.psk, r.sender_id, *r.handshake_body, a.nonce);
  transport::Packet p;
  p.packet_type = transport::PacketType::Control;
  p.sender_id = r.sender_id;
  p.seq = seq;
  p.timestamp_us = now_us();
  p.payload = Bytes(transport::encode_handshake_auth(a));
  (void)r.transport->send_to(transport::encode_packet(p), r.server);  // a later challenge is answered again
  LOG_INFO(kTarget, "Auth: answered handshake challenge", {{"sender_id", r.sender_id}});
}

std::optional<uint16_t> take_ack(const HandshakeResponder& r, std::span<const uint8_t> payload) {
  // An acknowledgement that does not say "accepted" is no acceptance: a server that refuses
  // in this form must not open the gate or hand out an id.
  if (!accepting_ack(payload)) return std::nullopt;
  std::optional<uint16_t> port;
  if (payload.size() >= transport::HANDSHAKE_ACK_LEN) {
    const uint8_t assigned = payload[2];
    if (assigned != 0) {
      // Stored before `acked`, so a reader that sees acked also sees the assignment.
      r.cells->assigned_sender_id.store(assigned);
      if (assigned != r.sender_id)
        LOG_INFO(kTarget, "HandshakeAck: server assigned sender_id", {{"provisional", r.sender_id}, {"assigned", assigned}});
    }
    const uint16_t cp = load_le16(payload.data() + 4);
    if ((payload[3] & transport::ACK_FLAG_CONTROL_PLANE_AVAILABLE) && cp != 0) port = cp;
  }
  if (!r.cells->acked.exchange(true)) LOG_INFO(kTarget, "Auth: handshake accepted", {{"sender_id", r.sender_id}});
  return port;
}

}  // namespace

bool accepting_ack(std::span<const uint8_t> payload) noexcept {
  return payload.size() >= 2 && payload[0] == uint8_t(transport::ControlKind::HandshakeAck) && payload[1] != 0;
}

std::optional<uint16_t> handle_control(const HandshakeResponder& r, std::span<const uint8_t> payload, uint32_t seq) {
  if (payload.empty()) return std::nullopt;
  switch (payload[0]) {
    case uint8_t(transport::ControlKind::HandshakeChallenge): answer_challenge(r, payload, seq); break;
    case uint8_t(transport::ControlKind::HandshakeAck): return take_ack(r, payload);
    case uint8_t(transport::ControlKind::HandshakeReject): {
      const uint8_t reason = payload.size() >= 2 ? payload[1] : 0;
      const uint16_t retry = payload.size() >= 4 ? load_le16(payload.data() + 2) : 0;
      LOG_WARN(kTarget, "HandshakeReject from server",
               {{"sender_id", r.sender_id}, {"reason", reason}, {"retry_after_s", retry}});
      break;
    }
    default: break;
  }
  return std::nullopt;
}

}  // namespace corvane::sender
