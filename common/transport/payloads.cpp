/*
 * Turns payload values into wire bytes and back: control messages, replies to probes, receiver
 * reports and both kinds of FEC repair. Apart from the Nack and session-end writers, the encoders
 * chain calls on a ByteWriter, so the order of the calls is the wire layout, and the decoders read
 * the same fields back at fixed offsets; a change on one side needs the matching change on the
 * other. Decoders check the length before they read, and extra bytes at the end are not an error.
 * The control decoders step over the kind byte at offset 0 without comparing it, so the caller
 * must choose the decoder by that byte first. No state is kept between calls.
 */
#include "common/transport/payloads.hpp"

#include <cassert>
#include <cstring>

#include <fmt/format.h>

#include "common/byte_io.hpp"
#include "common/crypto.hpp"

namespace corvane::transport {
namespace {

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; parse_mac_text relies on the
// negative value to reject the text.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkView split_path_seq(const Bytes& payload, uint16_t flags) {
  // A flagged payload of 0 or 1 bytes falls through and comes back whole, without a counter. One
  // of exactly 2 bytes gives a counter and an empty chunk.
  if ((flags & FLAG_PATH_SEQ) && payload.size() >= 2) return {load_le16(payload.data()), payload.slice(2)};
  return {std::nullopt, payload};
}

std::vector<uint8_t> prefix_path_seq(uint16_t path_seq, std::span<const uint8_t> chunk) {
  return ByteWriter(2 + chunk.size()).u16(path_seq).bytes(chunk).take();
}

std::vector<uint8_t> encode_handshake(const HandshakeBody& b) {
  // The capacity is that of the long form. The short form ends after the fields below: 1 + 4 + 8 +
  // 2 + 6 + 4 = 25 bytes.
  ByteWriter w(HANDSHAKE_EXT_LEN);
  w.u8(to_u8(ControlKind::Handshake))
      .u32(b.jitter_buffer_ms)
      .u64(b.session_id)
      .u16(b.session_timeout_s)
      .bytes(b.mac)
      .u32(b.min_jitter_buffer_ms);
  // The extension adds 1 + 1 + 16 + 4 = 22 bytes, which makes 47.
  if (b.has_extension()) {
    const uint8_t flags = (b.id_assign ? HS_FLAG_ID_ASSIGN : 0) | (b.device_auth ? HS_FLAG_DEVICE_AUTH : 0);
    w.u8(HANDSHAKE_EXT_VERSION).u8(flags);
    // The id's 16 bytes are written even when unused, so the label hash stays at offset 43 in
    // either case.
    if (b.device_auth) w.bytes(b.device_id);
    else w.zeros(16);
    w.u32(b.stream_label_hash);
  }
  return w.take();
}

std::optional<MacAddress> parse_mac_text(std::string_view text) {
  MacAddress mac{};
  if (text.empty()) return mac;
  size_t part = 0;
  size_t pos = 0;
  // Each turn takes the text up to the next ':' or the end. In "0:1b:2:3:4:5" the second part
  // gives 1 * 16 + 11 = 27. After a trailing ':' pos equals the text's length, so the next part is
  // empty and the text is refused.
  while (true) {
    const size_t end = text.find(':', pos);
    const std::string_view p = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Testing part here keeps the write to mac below within its six elements when the text has a
    // seventh part.
    if (part >= 6 || p.empty() || p.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : p) {
      const int h = hex_value(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + h;
    }
    mac[part++] = uint8_t(v);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  // Catches texts with too few parts, such as "1:2:3".
  if (part != 6) return std::nullopt;
  return mac;
}

std::string format_mac(const MacAddress& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::string normalize_stream_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    // The limit counts characters kept, not characters read, so dropped ones use up none of the
    // 32.
    if (out.size() == 32) break;
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The explicit ranges do not depend on the locale, and bytes of non-ASCII characters fall
    // outside them. "My Cam_1" becomes "mycam1".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

uint32_t stream_label_hash(std::string_view label) {
  const std::string norm = normalize_stream_label(label);
  // 0 stands for no label: HandshakeBody::has_extension treats it as an unused field, so it does
  // not by itself bring in the 47-byte form.
  if (norm.empty()) return 0;
  // Hashing the normalised text gives labels such as "Cam 1" and "cam1" the same value.
  const auto digest = crypto::sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(norm.data()), norm.size()));
  return load_le32(digest.data());
}

std::vector<uint8_t> encode_session_end() { return {to_u8(ControlKind::SessionEnd)}; }

std::vector<uint8_t> encode_handshake_auth(const HandshakeAuth& a) {
  return ByteWriter(HANDSHAKE_AUTH_LEN).u8(to_u8(ControlKind::HandshakeAuth)).bytes(a.nonce).bytes(a.tag).take();
}

Result<HandshakeAuth, PacketError> decode_handshake_auth(std::span<const uint8_t> p) {
  if (p.size() < HANDSHAKE_AUTH_LEN) return PacketError::too_short(HANDSHAKE_AUTH_LEN, p.size());
  HandshakeAuth a;
  // The nonce fills bytes 1 to 16 and the tag bytes 17 to 48, which is why 49 bytes were required
  // above.
  std::memcpy(a.nonce.data(), p.data() + 1, 16);
  std::memcpy(a.tag.data(), p.data() + 17, 32);
  return a;
}

std::vector<uint8_t> encode_handshake_challenge(const Nonce& nonce) {
  return ByteWriter(HANDSHAKE_CHALLENGE_LEN).u8(to_u8(ControlKind::HandshakeChallenge)).bytes(nonce).take();
}

Result<Nonce, PacketError> decode_handshake_challenge(std::span<const uint8_t> p) {
  if (p.size() < HANDSHAKE_CHALLENGE_LEN) return PacketError::too_short(HANDSHAKE_CHALLENGE_LEN, p.size());
  Nonce n;
  std::memcpy(n.data(), p.data() + 1, 16);
  return n;
}

std::vector<uint8_t> encode_handshake_ack(const HandshakeAck& a) {
  // The final u16 of zero pads the message to 8 bytes; decode_handshake_ack requires those two
  // bytes to be present but does not read them.
  return ByteWriter(HANDSHAKE_ACK_LEN)
      .u8(to_u8(ControlKind::HandshakeAck))
      .u8(a.accepted)
      .u8(a.sender_id)
      .u8(a.flags)
      .u16(a.control_plane_port)
      .u16(0)
      .take();
}

Result<HandshakeAck, PacketError> decode_handshake_ack(std::span<const uint8_t> p) {
  if (p.size() < HANDSHAKE_ACK_LEN) return PacketError::too_short(HANDSHAKE_ACK_LEN, p.size());
  return HandshakeAck{p[1], p[2], p[3], load_le16(&p[4])};
}

std::vector<uint8_t> encode_handshake_reject(const HandshakeReject& r) {
  return ByteWriter(HANDSHAKE_REJECT_LEN).u8(to_u8(ControlKind::HandshakeReject)).u8(r.reason).u16(r.retry_after_s).take();
}

Result<HandshakeReject, PacketError> decode_handshake_reject(std::span<const uint8_t> p) {
  if (p.size() < HANDSHAKE_REJECT_LEN) return PacketError::too_short(HANDSHAKE_REJECT_LEN, p.size());
  return HandshakeReject{p[1], load_le16(&p[2])};
}

// Unlike the control messages this payload has no kind byte, so the timestamp starts at offset 0.
std::vector<uint8_t> encode_rtt_ack(uint64_t probe_timestamp_us) { return ByteWriter(RTT_ACK_LEN).u64(probe_timestamp_us).take(); }

Result<uint64_t, PacketError> decode_rtt_ack(std::span<const uint8_t> p) {
  if (p.size() < RTT_ACK_LEN) return PacketError::too_short(RTT_ACK_LEN, p.size());
  return load_le64(p.data());
}

std::vector<uint8_t> encode_time_sync_ack(const TimeSyncAck& a) {
  return ByteWriter(TIME_SYNC_ACK_LEN).u64(a.t1).u64(a.t2).u64(a.t3).take();
}

Result<TimeSyncAck, PacketError> decode_time_sync_ack(std::span<const uint8_t> p) {
  if (p.size() < TIME_SYNC_ACK_LEN) return PacketError::too_short(TIME_SYNC_ACK_LEN, p.size());
  return TimeSyncAck{load_le64(&p[0]), load_le64(&p[8]), load_le64(&p[16])};
}

std::vector<uint8_t> encode_feedback(const Feedback& f) {
  assert(f.ranges.size() <= 65535 && "Feedback range count is capped by the caller");
  // The assert is gone in builds with NDEBUG, so the count is capped again here. Without the cap
  // 70000 ranges would be announced as 70000 - 65536 = 4464, while all of them were written.
  const size_t n = std::min<size_t>(f.ranges.size(), 65535);
  ByteWriter w(FEEDBACK_FIXED_LEN + FEEDBACK_RANGE_LEN * n);
  w.u32(f.highest_seq)
      .u32(f.received)
      .u32(f.jitter_us)
      .u32(f.lost)
      .u32(f.fec_recovered)
      .f32(f.fec_recovery_ratio)
      .u16(f.marked_packets)
      .u8(f.jitter_buffer_pct)
      .u32(f.mean_owd_us)
      .u64(f.delivered)
      .u64(f.duplicates)
      .u64(f.late)
      .u16(uint16_t(n));
  for (size_t i = 0; i < n; ++i) w.u32(f.ranges[i].start_seq).u16(f.ranges[i].length).u8(f.ranges[i].received);
  return w.take();
}

Result<Feedback, PacketError> decode_feedback(std::span<const uint8_t> p) {
  if (p.size() < FEEDBACK_FIXED_LEN) return PacketError::too_short(FEEDBACK_FIXED_LEN, p.size());
  Feedback f;
  f.highest_seq = load_le32(&p[0]);
  f.received = load_le32(&p[4]);
  f.jitter_us = load_le32(&p[8]);
  f.lost = load_le32(&p[12]);
  f.fec_recovered = load_le32(&p[16]);
  f.fec_recovery_ratio = load_le_f32(&p[20]);
  f.marked_packets = load_le16(&p[24]);
  f.jitter_buffer_pct = p[26];
  f.mean_owd_us = load_le32(&p[27]);
  f.delivered = load_le64(&p[31]);
  f.duplicates = load_le64(&p[39]);
  f.late = load_le64(&p[47]);
  // The count is the last fixed field, at bytes 55 and 56, so the ranges start at 57. The size
  // check at the top keeps the subtraction below from wrapping. With a count of 10 in an 80-byte
  // payload, (80 - 57) / 7 = 3 ranges are read, and the cut-off list is not reported as an error.
  const size_t n = load_le16(&p[55]);
  // Never trust the count for an allocation: only whole ranges present in the datagram are read.
  const size_t present = std::min(n, (p.size() - FEEDBACK_FIXED_LEN) / FEEDBACK_RANGE_LEN);
  f.ranges.reserve(present);
  for (size_t i = 0; i < present; ++i) {
    const uint8_t* r = &p[FEEDBACK_FIXED_LEN + i * FEEDBACK_RANGE_LEN];
    f.ranges.push_back({load_le32(r), load_le16(r + 4), r[6]});
  }
  return f;
}

void append_nack(std::vector<uint8_t>& out, std::span<const NackRange> ranges) {
  assert(ranges.size() <= 65535 && "Nack range count is capped by the caller");
  const size_t n = std::min<size_t>(ranges.size(), 65535);
  // What the vector already holds stays in place, and the list begins at its old end. The write
  // pointer is taken only after resize, because growing the vector may move its storage.
  const size_t at = out.size();
  out.resize(at + 2 + NACK_RANGE_LEN * n);
  uint8_t* w = out.data() + at;
  store_le16(w, uint16_t(n));
  w += 2;
  for (size_t i = 0; i < n; ++i, w += NACK_RANGE_LEN) {
    store_le32(w, ranges[i].start);
    store_le16(w + 4, ranges[i].count);
  }
}

std::vector<uint8_t> encode_nack(std::span<const NackRange> ranges) {
  std::vector<uint8_t> out;
  append_nack(out, ranges);
  return out;
}

Result<std::vector<NackRange>, PacketError> decode_nack(std::span<const uint8_t> p) {
  if (p.size() < 2) return PacketError::too_short(2, p.size());
  const size_t n = load_le16(p.data());
  // Unlike decode_feedback, a list cut short is refused as a whole: 3 ranges need 2 + 18 = 20
  // bytes, and 19 give TooShort. The largest count needs 393212 bytes, so the product cannot
  // overflow.
  const size_t need = 2 + NACK_RANGE_LEN * n;
  if (p.size() < need) return PacketError::too_short(need, p.size());
  std::vector<NackRange> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* r = &p[2 + i * NACK_RANGE_LEN];
    out.push_back({load_le32(r), load_le16(r + 4)});
  }
  return out;
}

// Three single bytes and six 4-byte fields make the 27 bytes; the 4-byte fields therefore start at
// offset 3 and are unaligned.
std::vector<uint8_t> encode_congestion_state(const CongestionStatePayload& c) {
  return ByteWriter(CONGESTION_STATE_LEN)
      .u8(c.congestion_level)
      .u8(c.congestion_score)
      .u8(c.recommended_action)
      .u32(c.avg_latency_us)
      .u32(c.baseline_latency_us)
      .f32(c.owd_gradient)
      .f32(c.latency_ratio)
      .f32(c.delivery_rate)
      .u32(c.spread_us)
      .take();
}

Result<CongestionStatePayload, PacketError> decode_congestion_state(std::span<const uint8_t> p) {
  if (p.size() < CONGESTION_STATE_LEN) return PacketError::too_short(CONGESTION_STATE_LEN, p.size());
  CongestionStatePayload c;
  c.congestion_level = p[0];
  c.congestion_score = p[1];
  c.recommended_action = p[2];
  c.avg_latency_us = load_le32(&p[3]);
  c.baseline_latency_us = load_le32(&p[7]);
  c.owd_gradient = load_le_f32(&p[11]);
  c.latency_ratio = load_le_f32(&p[15]);
  c.delivery_rate = load_le_f32(&p[19]);
  c.spread_us = load_le32(&p[23]);
  return c;
}

std::vector<uint8_t> encode_fec_repair(uint32_t block_id, uint16_t source_count, const RaptorqOti& oti,
                                       uint8_t sbn, uint32_t esi, std::span<const uint8_t> symbol) {
  // The fields are written byte by byte below, and the casts drop higher bits without notice once
  // asserts are compiled out. Callers must keep to both limits.
  assert(oti.transfer_length < (uint64_t(1) << 40) && "RFC 6330 transfer length is 40 bits");
  assert(esi < (1u << 24) && "RFC 6330 encoding symbol id is 24 bits");
  ByteWriter w(FEC_REPAIR_PREFIX_LEN + RAPTORQ_PAYLOAD_ID_LEN + symbol.size());
  w.u32(block_id).u16(source_count).u16(uint16_t(RAPTORQ_OTI_LEN));
  // Five bytes, highest first, unlike the little-endian fields before them. A length of 22080
  // (0x5640) goes out as 00 00 00 56 40.
  for (int shift = 32; shift >= 0; shift -= 8) w.u8(uint8_t(oti.transfer_length >> shift));
  // The zero is the OTI's reserved byte, at payload offset 13; decode_fec_repair passes over it.
  w.u8(0).u8(uint8_t(oti.symbol_size >> 8)).u8(uint8_t(oti.symbol_size));
  w.u8(oti.source_blocks).u8(uint8_t(oti.sub_blocks >> 8)).u8(uint8_t(oti.sub_blocks)).u8(oti.alignment);
  w.u8(sbn).u8(uint8_t(esi >> 16)).u8(uint8_t(esi >> 8)).u8(uint8_t(esi));
  w.bytes(symbol);
  return w.take();
}

Result<FecRepair, PacketError> decode_fec_repair(const Bytes& payload) {
  const auto p = payload.span();
  // Eight bytes are enough to read the OTI length, but the need reported is the smallest complete
  // payload, 24 bytes.
  if (p.size() < 8) return PacketError::too_short(FEC_REPAIR_PREFIX_LEN + RAPTORQ_PAYLOAD_ID_LEN, p.size());
  const size_t oti_len = load_le16(&p[6]);
  if (oti_len < RAPTORQ_OTI_LEN) return PacketError::too_short(RAPTORQ_OTI_LEN, oti_len);
  // With the usual OTI of 12 bytes the payload ID is at 20 and the symbol at 24. An OTI of 16
  // moves them to 24 and 28, and its 4 extra bytes are skipped, since the fields below come from
  // its first 12.
  const size_t id_at = 8 + oti_len;
  if (p.size() < id_at + RAPTORQ_PAYLOAD_ID_LEN) return PacketError::too_short(id_at + RAPTORQ_PAYLOAD_ID_LEN, p.size());
  FecRepair r;
  r.block_id = load_le32(&p[0]);
  r.source_count = load_le16(&p[4]);
  uint64_t f = 0;
  for (int i = 0; i < 5; ++i) f = (f << 8) | p[8 + i];
  r.oti.transfer_length = f;
  r.oti.symbol_size = uint16_t((p[14] << 8) | p[15]);
  r.oti.source_blocks = p[16];
  r.oti.sub_blocks = uint16_t((p[17] << 8) | p[18]);
  r.oti.alignment = p[19];
  r.sbn = p[id_at];
  r.esi = (uint32_t(p[id_at + 1]) << 16) | (uint32_t(p[id_at + 2]) << 8) | p[id_at + 3];
  // Everything after the payload ID is the symbol, which may be empty; its size is not compared
  // with the OTI's symbol size.
  r.symbol = payload.slice(id_at + RAPTORQ_PAYLOAD_ID_LEN);
  return r;
}

std::vector<uint8_t> encode_fec_sw_v2(uint32_t repair_index, uint32_t seed, std::span<const uint32_t> sources,
                                      std::span<const uint8_t> symbol) {
  // The count travels in one byte, so 256 sources would be written as 0 and the decoder would take
  // the list for symbol bytes.
  assert(!sources.empty() && sources.size() <= 255 && "a FecSwV2 repair lists 1 to 255 sources");
  ByteWriter w(FEC_SW_V2_FIXED_LEN + 4 * sources.size() + symbol.size());
  w.u32(repair_index).u8(uint8_t(sources.size())).u32(seed);
  for (uint32_t s : sources) w.u32(s);
  w.bytes(symbol);
  return w.take();
}

Result<FecSwV2, PacketError> decode_fec_sw_v2(const Bytes& payload) {
  const auto p = payload.span();
  if (p.size() < FEC_SW_V2_FIXED_LEN) return PacketError::too_short(FEC_SW_V2_FIXED_LEN, p.size());
  const size_t count = p[4];
  // One byte of count bounds this at 9 + 4 * 255 = 1029. A count of 0 is accepted and gives an
  // empty source list, so the caller must handle that case.
  const size_t need = FEC_SW_V2_FIXED_LEN + 4 * count;
  if (p.size() < need) return PacketError::too_short(need, p.size());
  FecSwV2 r;
  r.repair_index = load_le32(&p[0]);
  r.seed = load_le32(&p[5]);
  r.sources.reserve(count);
  for (size_t i = 0; i < count; ++i) r.sources.push_back(load_le32(&p[FEC_SW_V2_FIXED_LEN + 4 * i]));
  r.symbol = payload.slice(need);
  return r;
}

}  // namespace corvane::transport
