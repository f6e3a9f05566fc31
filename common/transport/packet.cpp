#include "common/transport/packet.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/byte_io.hpp"

namespace corvane::transport {

std::optional<PacketType> packet_type_from_u8(uint8_t code) noexcept {
  switch (code) {
    case 0x01: case 0x02: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08:
    case 0x10: case 0x11:
    case 0xF1: case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6:
      return static_cast<PacketType>(code);
    default:
      return std::nullopt;
  }
}

std::string_view packet_type_name(PacketType t) noexcept {
  switch (t) {
    case PacketType::Data: return "Data";
    case PacketType::Fec: return "Fec";
    case PacketType::ProbeRtt: return "ProbeRtt";
    case PacketType::Control: return "Control";
    case PacketType::Dummy: return "Dummy";
    case PacketType::FecSw: return "FecSw";
    case PacketType::FecSwV2: return "FecSwV2";
    case PacketType::TimeSync: return "TimeSync";
    case PacketType::TimeSyncAck: return "TimeSyncAck";
    case PacketType::Feedback: return "Feedback";
    case PacketType::RttAck: return "RttAck";
    case PacketType::ProbeBwResult: return "ProbeBwResult";
    case PacketType::Nack: return "Nack";
    case PacketType::Retransmit: return "Retransmit";
    case PacketType::CongestionState: return "CongestionState";
  }
  return "Unknown";
}

std::optional<ControlKind> control_kind_from_u8(uint8_t code) noexcept {
  if (code >= 1 && code <= 6) return static_cast<ControlKind>(code);
  return std::nullopt;
}

std::string PacketError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return fmt::format("buffer too short: need {} bytes, got {}", need, got);
    case Kind::UnknownType: return fmt::format("unknown packet type: 0x{:02x}", value);
    case Kind::InvalidVersion: return fmt::format("invalid protocol version: {}", value);
    case Kind::PayloadTooLarge: return fmt::format("payload exceeds max size: {} > {}", size, max);
  }
  return "unknown packet error";
}

void write_header(uint8_t* out, const Packet& p, uint16_t flags) noexcept {
  out[0] = PROTOCOL_VERSION;
  out[1] = to_u8(p.packet_type);
  store_le16(out + 2, flags);
  out[4] = p.sender_id;
  out[5] = 0;
  store_le32(out + 6, p.seq);
  store_le64(out + 10, p.timestamp_us);
}

std::vector<uint8_t> encode_packet(const Packet& p) {
  std::vector<uint8_t> out(HEADER_LEN + p.payload.size());
  write_header(out.data(), p, p.flags);
  if (!p.payload.empty()) std::memcpy(out.data() + HEADER_LEN, p.payload.data(), p.payload.size());
  return out;
}

Result<Header, PacketError> decode_header(std::span<const uint8_t> d) noexcept {
  if (d.size() < HEADER_LEN) return PacketError::too_short(HEADER_LEN, d.size());
  if (d[0] != PROTOCOL_VERSION) return PacketError::invalid_version(d[0]);
  const auto type = packet_type_from_u8(d[1]);
  if (!type) return PacketError::unknown_type(d[1]);
  return Header{*type, load_le16(&d[2]), d[4], load_le32(&d[6]), load_le64(&d[10])};
}

namespace {

Result<Packet, PacketError> decode_with(std::span<const uint8_t> d, auto&& payload_of) {
  auto h = decode_header(d);
  if (!h) return h.error();
  Packet p;
  p.packet_type = h->packet_type;
  p.flags = h->flags;
  p.sender_id = h->sender_id;
  p.seq = h->seq;
  p.timestamp_us = h->timestamp_us;
  p.payload = payload_of();
  return p;
}

}  // namespace

Result<Packet, PacketError> decode_packet(std::span<const uint8_t> d) {
  return decode_with(d, [&] { return Bytes::copy_from(d.subspan(HEADER_LEN)); });
}

Result<Packet, PacketError> decode_packet(const Bytes& d) {
  return decode_with(d.span(), [&] { return d.slice(HEADER_LEN); });
}

}  // namespace corvane::transport
