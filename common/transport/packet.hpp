#pragma once
// The one datagram format of the protocol: an 18-byte little-endian header and a payload
// whose layout depends on the packet type. Both programs encode and decode with this code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace corvane::transport {

inline constexpr uint8_t PROTOCOL_VERSION = 2;
inline constexpr size_t HEADER_LEN = 18;
// Both programs read a datagram into a buffer of this size, so no packet may be longer.
inline constexpr size_t RECV_BUFFER_LEN = 2048;
// The largest chunk, the FEC symbol size and the pacing unit of the data path.
inline constexpr size_t TX_PAYLOAD_BYTES = 1104;

inline constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr uint16_t FLAG_RETRANSMIT = 0x0008;
inline constexpr uint16_t FLAG_MARKED = 0x0200;  // counted by the server, never set by the client
inline constexpr uint16_t FLAG_MAC = 0x0400;
inline constexpr uint16_t FLAG_PATH_SEQ = 0x0800;
inline constexpr unsigned ECN_BYTE_SHIFT = 8;  // the path's enable_ecn byte sits in bits 8..15

enum class PacketType : uint8_t {
  Data = 0x01,
  Fec = 0x02,
  ProbeRtt = 0x04,
  Control = 0x05,
  Dummy = 0x06,
  FecSw = 0x07,
  FecSwV2 = 0x08,
  TimeSync = 0x10,
  TimeSyncAck = 0x11,
  Feedback = 0xF1,
  RttAck = 0xF2,
  ProbeBwResult = 0xF3,
  Nack = 0xF4,
  Retransmit = 0xF5,
  CongestionState = 0xF6,
};

std::optional<PacketType> packet_type_from_u8(uint8_t code) noexcept;
constexpr uint8_t to_u8(PacketType t) noexcept { return static_cast<uint8_t>(t); }
// The type's name as log events print it ("Data", "FecSwV2", ...).
std::string_view packet_type_name(PacketType t) noexcept;

enum class ControlKind : uint8_t {
  Handshake = 1,
  HandshakeAck = 2,
  SessionEnd = 3,
  HandshakeChallenge = 4,
  HandshakeAuth = 5,
  HandshakeReject = 6,
};

std::optional<ControlKind> control_kind_from_u8(uint8_t code) noexcept;
constexpr uint8_t to_u8(ControlKind k) noexcept { return static_cast<uint8_t>(k); }

struct Packet {
  Bytes payload;  // the bytes after the header; copies share them
  uint64_t timestamp_us = 0;
  uint32_t seq = 0;
  uint16_t flags = 0;
  uint8_t sender_id = 0;
  PacketType packet_type = PacketType::Data;
};

struct PacketError {
  enum class Kind { TooShort, UnknownType, InvalidVersion, PayloadTooLarge };
  Kind kind;
  size_t need = 0;   // TooShort
  size_t got = 0;    // TooShort
  uint8_t value = 0;  // UnknownType: the type byte; InvalidVersion: the version byte
  size_t size = 0;   // PayloadTooLarge
  size_t max = 0;    // PayloadTooLarge

  static PacketError too_short(size_t need, size_t got) { return {Kind::TooShort, need, got, 0, 0, 0}; }
  static PacketError unknown_type(uint8_t t) { return {Kind::UnknownType, 0, 0, t, 0, 0}; }
  static PacketError invalid_version(uint8_t v) { return {Kind::InvalidVersion, 0, 0, v, 0, 0}; }
  static PacketError payload_too_large(size_t size, size_t max) { return {Kind::PayloadTooLarge, 0, 0, 0, size, max}; }

  std::string to_string() const;
  friend bool operator==(const PacketError&, const PacketError&) = default;
};

// Header fields read from a datagram without copying its payload.
struct Header {
  PacketType packet_type;
  uint16_t flags;
  uint8_t sender_id;
  uint32_t seq;
  uint64_t timestamp_us;
};

// 18 header bytes followed by the payload; copies every field as given, validates nothing.
std::vector<uint8_t> encode_packet(const Packet& p);
// Writes the 18 header bytes of `p` (with `flags` in place of p.flags) to `out`.
void write_header(uint8_t* out, const Packet& p, uint16_t flags) noexcept;

// Checks, in order: at least 18 bytes, version 2, a known type. The payload is a copy.
Result<Packet, PacketError> decode_packet(std::span<const uint8_t> datagram);
// The same checks; the payload shares the datagram's buffer instead of copying it.
Result<Packet, PacketError> decode_packet(const Bytes& datagram);
// The same checks, returning only the header.
Result<Header, PacketError> decode_header(std::span<const uint8_t> datagram) noexcept;

}  // namespace corvane::transport
