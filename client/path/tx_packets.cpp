#include "client/path/tx_packets.hpp"

#include "common/auth/protection.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::sender {

using transport::Packet;
using transport::PacketType;

PathKeys derive_path_keys(const auth::PskKey* psk, uint64_t session_id, uint8_t sender_id, bool with_aead,
                          auth::DataCipher cipher) {
  PathKeys k;
  if (!psk) return k;
  k.mac = auth::derive_data_mac_key(*psk, session_id, sender_id);
  if (with_aead) k.aead = auth::derive_data_aead_key(*psk, session_id, sender_id, cipher);
  return k;
}

Bytes prepend_path_counter(const Bytes& payload, uint16_t& flags, uint16_t& counter, bool on) {
  if (!on) return payload;
  flags |= transport::FLAG_PATH_SEQ;
  Bytes out(transport::prefix_path_seq(counter, payload));
  counter = uint16_t(counter + 1);
  return out;
}

PacketBuilder::PacketBuilder(uint8_t sender_id, bool enable_ecn, bool path_counter, PathKeys keys,
                             std::shared_ptr<AeadCounters> aead_counters, ClockOffset clock_offset)
    : sender_id_(sender_id),
      ecn_flags_(uint16_t((enable_ecn ? 1 : 0) << transport::ECN_BYTE_SHIFT)),
      path_counter_on_(path_counter),
      keys_(std::move(keys)),
      aead_counters_(aead_counters ? std::move(aead_counters) : std::make_shared<AeadCounters>()),
      clock_offset_(clock_offset ? std::move(clock_offset) : make_clock_offset()) {}

uint64_t PacketBuilder::offset_time(uint64_t enqueued_us) const noexcept {
  const int64_t off = clock_offset_->load();
  return off == 0 ? 0 : enqueued_us + uint64_t(off);  // wrapping, as the clock's arithmetic
}

Packet PacketBuilder::plain(PacketType t, uint32_t seq, uint64_t ts) const {
  Packet p;
  p.packet_type = t;
  p.sender_id = sender_id_;
  p.seq = seq;
  p.timestamp_us = ts;
  return p;
}

std::vector<uint8_t> PacketBuilder::protect(const Packet& p) {
  if (keys_.aead) return auth::encode_packet_sealed(p, *keys_.aead, aead_counters_->take(sender_id_));
  return auth::encode_packet_mac(p, keys_.mac ? &*keys_.mac : nullptr);
}

std::vector<uint8_t> PacketBuilder::data(const TxPacket& tx) {
  Packet p = plain(tx.retransmit ? PacketType::Retransmit : PacketType::Data, tx.seq, offset_time(tx.enqueued_us));
  p.flags = ecn_flags_;
  if (tx.retransmit) p.flags |= transport::FLAG_RETRANSMIT;
  p.payload = prepend_path_counter(tx.payload, p.flags, path_counter_, path_counter_on_);
  return protect(p);
}

std::vector<uint8_t> PacketBuilder::repair(const TxPacket& tx) {
  Packet p = plain(tx.repair_kind == 1 ? PacketType::FecSwV2 : PacketType::Fec, tx.seq, offset_time(tx.enqueued_us));
  p.payload = tx.payload;
  return protect(p);
}

std::vector<uint8_t> PacketBuilder::filler(const TxPacket& tx) {
  Packet p = plain(PacketType::Dummy, 0, offset_time(tx.enqueued_us));
  p.payload = tx.payload;
  return transport::encode_packet(p);
}

std::vector<uint8_t> PacketBuilder::probe_fill(uint64_t now_us) {
  static const Bytes zeros(std::vector<uint8_t>(transport::TX_PAYLOAD_BYTES, 0));
  Packet p = plain(PacketType::Dummy, 0, now_us);
  p.payload = zeros;
  return transport::encode_packet(p);
}

std::vector<uint8_t> PacketBuilder::rtt_ping(uint32_t seq, uint64_t now_us) {
  return transport::encode_packet(plain(PacketType::ProbeRtt, seq, now_us));
}

std::vector<uint8_t> PacketBuilder::time_sync(uint32_t seq, uint64_t now_us) {
  return transport::encode_packet(plain(PacketType::TimeSync, seq, now_us));
}

std::vector<uint8_t> PacketBuilder::drain_keepalive(uint64_t now_us) {
  return transport::encode_packet(plain(PacketType::ProbeRtt, 0, now_us));
}

std::vector<uint8_t> PacketBuilder::session_end(uint64_t now_us) {
  Packet p = plain(PacketType::Control, 0, now_us);
  p.payload = Bytes(transport::encode_session_end());
  return transport::encode_packet(p);
}

std::vector<uint8_t> PacketBuilder::end_of_stream_fec(const Bytes& payload, uint64_t now_us) {
  Packet p = plain(PacketType::Fec, 0, now_us);
  p.payload = payload;
  return protect(p);
}

void PacketBuilder::adopt(uint8_t sender_id, PathKeys keys) {
  sender_id_ = sender_id;
  keys_ = std::move(keys);
}

}  // namespace corvane::sender
