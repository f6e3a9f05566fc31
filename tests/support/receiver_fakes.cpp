#include "tests/support/receiver_fakes.hpp"

#include <string>

#include "server/engine/receiver.hpp"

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
                                       uint16_t session_timeout_s, bool id_assign, uint8_t interface) {
  transport::HandshakeBody b;
  b.jitter_buffer_ms = jitter_buffer_ms;
  b.session_id = session_id;
  b.session_timeout_s = session_timeout_s;
  b.mac = {0x02, 0x00, 0x00, 0x00, 0x00, interface};
  b.min_jitter_buffer_ms = min_jitter_buffer_ms;
  b.id_assign = id_assign;
  return transport::encode_handshake(b);
}

std::vector<uint8_t> chunk_of(uint32_t seq) {
  const std::string s = "pkt-" + std::to_string(seq);
  return {s.begin(), s.end()};
}

EngineHarness::EngineHarness(uint64_t session_id_, uint32_t jitter_buffer_ms_)
    : session_id(session_id_), jitter_buffer_ms(jitter_buffer_ms_), state(receiver::EngineSettings{}, opener) {}

void EngineHarness::handshake(const FakePath& p, uint64_t now, uint32_t jb_ms) {
  const auto body = handshake_payload(session_id, jb_ms);
  receiver::handle_datagram(
      state, p.datagram(transport::encode_packet(make_packet(transport::PacketType::Control, p.sender_id, 0, body))),
      now);
}

void EngineHarness::data(const FakePath& p, uint32_t seq, uint64_t now, uint64_t owd_us) {
  const auto pkt = make_packet(transport::PacketType::Data, p.sender_id, seq, chunk_of(seq), owd_us == 0 ? 0 : now - owd_us);
  receiver::handle_datagram(state, p.datagram(transport::encode_packet(pkt)), now);
}

void EngineHarness::session_end(const FakePath& p, uint64_t now) {
  const auto pkt = make_packet(transport::PacketType::Control, p.sender_id, 0, transport::encode_session_end());
  receiver::handle_datagram(state, p.datagram(transport::encode_packet(pkt)), now);
}

}  // namespace corvane::test
