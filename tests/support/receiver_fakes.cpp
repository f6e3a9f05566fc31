#include "tests/support/receiver_fakes.hpp"

#include <string>

namespace corvane::test {

std::vector<transport::Packet> FakeRoute::of_type(transport::PacketType t) const {
  std::vector<transport::Packet> out;
  for (const auto& d : sent) {
    auto p = transport::decode_packet(d);
    if (p && p->packet_type == t) out.push_back(*p);
  }
  return out;
}

transport::Packet make_packet(transport::PacketType type, uint8_t sender_id, uint32_t seq,
                              std::vector<uint8_t> payload, uint64_t timestamp_us, uint16_t flags) {
  transport::Packet p;
  p.packet_type = type;
  p.sender_id = sender_id;
  p.seq = seq;
  p.timestamp_us = timestamp_us;
  p.flags = flags;
  p.payload = Bytes(std::move(payload));
  return p;
}

std::vector<uint8_t> handshake_payload(uint64_t session_id, uint32_t jitter_buffer_ms, uint32_t min_jitter_buffer_ms,
                                       uint16_t session_timeout_s, bool id_assign) {
  transport::HandshakeBody b;
  b.jitter_buffer_ms = jitter_buffer_ms;
  b.session_id = session_id;
  b.session_timeout_s = session_timeout_s;
  b.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  b.min_jitter_buffer_ms = min_jitter_buffer_ms;
  b.id_assign = id_assign;
  return transport::encode_handshake(b);
}

std::vector<uint8_t> chunk_of(uint32_t seq) {
  const std::string s = "pkt-" + std::to_string(seq);
  return {s.begin(), s.end()};
}

}  // namespace corvane::test
