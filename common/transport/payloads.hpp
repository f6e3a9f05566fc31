#pragma once
// Byte layouts of every payload the two programs exchange. Writers produce buffers of the
// exact size; readers check the length first and report TooShort with the size they need.
// All integers little-endian.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "common/transport/packet.hpp"

namespace corvane::transport {

using MacAddress = std::array<uint8_t, 6>;
using DeviceId = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 16>;
using HandshakeTag = std::array<uint8_t, 32>;

// ---- Path counter prefix of Data and Retransmit ----------------------------------------

struct ChunkView {
  std::optional<uint16_t> path_seq;  // present when FLAG_PATH_SEQ is set and there were >= 2 bytes
  Bytes chunk;
};
// Takes the path counter off a Data or Retransmit payload when the flag says it is there.
ChunkView split_path_seq(const Bytes& payload, uint16_t flags);
// Path counter followed by the chunk.
std::vector<uint8_t> prefix_path_seq(uint16_t path_seq, std::span<const uint8_t> chunk);

// ---- Control: Handshake ------------------------------------------------------------------

inline constexpr size_t HANDSHAKE_SHORT_LEN = 25;
inline constexpr size_t HANDSHAKE_EXT_LEN = 47;
inline constexpr uint8_t HANDSHAKE_EXT_VERSION = 1;
inline constexpr uint8_t HS_FLAG_ID_ASSIGN = 0x01;
inline constexpr uint8_t HS_FLAG_DEVICE_AUTH = 0x02;

struct HandshakeBody {
  uint32_t jitter_buffer_ms = 0;
  uint64_t session_id = 0;
  uint16_t session_timeout_s = 0;
  MacAddress mac{};
  uint32_t min_jitter_buffer_ms = 0;
  bool id_assign = false;
  bool device_auth = false;  // signed with the device identity's key; carries device_id
  DeviceId device_id{};
  uint32_t stream_label_hash = 0;

  // The 47-byte form is used when any extension field is in use.
  bool has_extension() const noexcept { return id_assign || device_auth || stream_label_hash != 0; }
};

// The body as sent: 25 bytes, or 47 with the extension (kind byte included).
std::vector<uint8_t> encode_handshake(const HandshakeBody& body);

// Six ':'-separated hexadecimal byte values (one or two digits, either case). The empty text
// gives six zero bytes; anything else gives nothing.
std::optional<MacAddress> parse_mac_text(std::string_view text);
// Six two-digit lower-case hexadecimal bytes joined by ':'.
std::string format_mac(const MacAddress& mac);

// Lower-cases ASCII capitals, keeps only 'a'..'z', '0'..'9' and '-', at most 32 of them.
std::string normalize_stream_label(std::string_view label);
// First four bytes of SHA-256 of the normalised label, little-endian; 0 when it normalises
// to the empty text.
uint32_t stream_label_hash(std::string_view label);

// ---- Control: the other kinds ------------------------------------------------------------

std::vector<uint8_t> encode_session_end();

struct HandshakeAuth {
  Nonce nonce{};
  HandshakeTag tag{};
};
inline constexpr size_t HANDSHAKE_AUTH_LEN = 49;
std::vector<uint8_t> encode_handshake_auth(const HandshakeAuth& a);
Result<HandshakeAuth, PacketError> decode_handshake_auth(std::span<const uint8_t> payload);

inline constexpr size_t HANDSHAKE_CHALLENGE_LEN = 17;
std::vector<uint8_t> encode_handshake_challenge(const Nonce& nonce);
Result<Nonce, PacketError> decode_handshake_challenge(std::span<const uint8_t> payload);

inline constexpr uint8_t ACK_FLAG_ID_CHANGED = 0x01;
inline constexpr uint8_t ACK_FLAG_CONTROL_PLANE_AVAILABLE = 0x02;
struct HandshakeAck {
  uint8_t accepted = 1;
  uint8_t sender_id = 0;
  uint8_t flags = 0;
  uint16_t control_plane_port = 0;
};
inline constexpr size_t HANDSHAKE_ACK_LEN = 8;
std::vector<uint8_t> encode_handshake_ack(const HandshakeAck& a);
Result<HandshakeAck, PacketError> decode_handshake_ack(std::span<const uint8_t> payload);

struct HandshakeReject {
  uint8_t reason = 0;
  uint16_t retry_after_s = 0;
};
inline constexpr size_t HANDSHAKE_REJECT_LEN = 4;
std::vector<uint8_t> encode_handshake_reject(const HandshakeReject& r);
Result<HandshakeReject, PacketError> decode_handshake_reject(std::span<const uint8_t> payload);

// ---- Replies to probes and time sync -----------------------------------------------------

inline constexpr size_t RTT_ACK_LEN = 8;
std::vector<uint8_t> encode_rtt_ack(uint64_t probe_timestamp_us);
Result<uint64_t, PacketError> decode_rtt_ack(std::span<const uint8_t> payload);

struct TimeSyncAck {
  uint64_t t1 = 0;  // the TimeSync's header timestamp, echoed
  uint64_t t2 = 0;  // server clock at arrival
  uint64_t t3 = 0;  // server clock at sending
};
inline constexpr size_t TIME_SYNC_ACK_LEN = 24;
std::vector<uint8_t> encode_time_sync_ack(const TimeSyncAck& a);
Result<TimeSyncAck, PacketError> decode_time_sync_ack(std::span<const uint8_t> payload);

// ---- Feedback, Nack, CongestionState -----------------------------------------------------

struct FeedbackRange {
  uint32_t start_seq = 0;
  uint16_t length = 0;
  uint8_t received = 0;  // 1 = a received run, 0 = a missing run
  friend bool operator==(const FeedbackRange&, const FeedbackRange&) = default;
};

struct Feedback {
  uint32_t highest_seq = 0;
  uint32_t received = 0;        // Data and Retransmit packets of the feedback interval
  uint32_t jitter_us = 0;
  uint32_t lost = 0;
  uint32_t fec_recovered = 0;   // recovered by FEC in the interval
  float fec_recovery_ratio = 1.0f;
  uint16_t marked_packets = 0;
  uint8_t jitter_buffer_pct = 0;
  uint32_t mean_owd_us = 0;
  uint64_t delivered = 0;
  uint64_t duplicates = 0;
  uint64_t late = 0;
  std::vector<FeedbackRange> ranges;
};
inline constexpr size_t FEEDBACK_FIXED_LEN = 57;
inline constexpr size_t FEEDBACK_RANGE_LEN = 7;
// 57 + 7n bytes; at most 65535 ranges are written (the caller keeps within that).
std::vector<uint8_t> encode_feedback(const Feedback& f);
// Reads the fixed part and as many ranges as the count names and the payload holds in full.
Result<Feedback, PacketError> decode_feedback(std::span<const uint8_t> payload);

struct NackRange {
  uint32_t start = 0;
  uint16_t count = 0;
  friend bool operator==(const NackRange&, const NackRange&) = default;
};
inline constexpr size_t NACK_RANGE_LEN = 6;
std::vector<uint8_t> encode_nack(std::span<const NackRange> ranges);
// The same bytes appended to `out` (a reply built in a kept buffer behind its header).
void append_nack(std::vector<uint8_t>& out, std::span<const NackRange> ranges);
Result<std::vector<NackRange>, PacketError> decode_nack(std::span<const uint8_t> payload);

struct CongestionStatePayload {
  uint8_t congestion_level = 0;
  uint8_t congestion_score = 0;
  uint8_t recommended_action = 0;
  uint32_t avg_latency_us = 0;
  uint32_t baseline_latency_us = 0;
  float owd_gradient = 0;
  float latency_ratio = 0;
  float delivery_rate = 0;
  uint32_t spread_us = 0;
};
inline constexpr size_t CONGESTION_STATE_LEN = 27;
std::vector<uint8_t> encode_congestion_state(const CongestionStatePayload& c);
Result<CongestionStatePayload, PacketError> decode_congestion_state(std::span<const uint8_t> payload);

// ---- RaptorQ block repair (Fec) ----------------------------------------------------------

// RFC 6330 Object Transmission Information of one source block, big-endian on the wire:
// Common FEC OTI (F 40 bits, one reserved byte, T 16 bits) then Scheme-Specific (Z, N, Al).
struct RaptorqOti {
  uint64_t transfer_length = 0;  // F, at most 2^40 - 1
  uint16_t symbol_size = 0;      // T
  uint8_t source_blocks = 0;     // Z
  uint16_t sub_blocks = 0;       // N
  uint8_t alignment = 0;         // Al
  friend bool operator==(const RaptorqOti&, const RaptorqOti&) = default;
};
inline constexpr size_t RAPTORQ_OTI_LEN = 12;
inline constexpr size_t FEC_REPAIR_PREFIX_LEN = 8 + RAPTORQ_OTI_LEN;  // before the payload ID
inline constexpr size_t RAPTORQ_PAYLOAD_ID_LEN = 4;

struct FecRepair {
  uint32_t block_id = 0;
  uint16_t source_count = 0;  // K
  RaptorqOti oti;
  uint8_t sbn = 0;            // source block number
  uint32_t esi = 0;           // encoding symbol id, 24 bits
  Bytes symbol;
};
// u32 block_id, u16 K, u16 OTI length (always 12), the OTI, then the encoding packet: SBN,
// ESI (24 bits, big-endian) and the symbol.
std::vector<uint8_t> encode_fec_repair(uint32_t block_id, uint16_t source_count, const RaptorqOti& oti,
                                       uint8_t sbn, uint32_t esi, std::span<const uint8_t> symbol);
// Takes the OTI length from bytes 6-7 and finds the payload ID behind it, so a writer with a
// longer OTI is still read. TooShort when the payload ends before the payload ID (need =
// 12 + OTI length) or when the OTI length is below 12 (need 12, got the OTI length). Values
// are not checked against a session: the caller validates T, Z and SBN.
Result<FecRepair, PacketError> decode_fec_repair(const Bytes& payload);

// ---- Sliding-window repair ---------------------------------------------------------------

struct FecSwV2 {
  uint32_t repair_index = 0;
  uint32_t seed = 0;
  std::vector<uint32_t> sources;  // 1..255, in coefficient order (oldest first)
  Bytes symbol;                   // TX_PAYLOAD_BYTES
};
inline constexpr size_t FEC_SW_V2_FIXED_LEN = 9;
// 9 + 4P + symbol bytes.
std::vector<uint8_t> encode_fec_sw_v2(uint32_t repair_index, uint32_t seed, std::span<const uint32_t> sources,
                                      std::span<const uint8_t> symbol);
// Length checks only (at least 9, at least 9 + 4P); the symbol is whatever follows the list.
Result<FecSwV2, PacketError> decode_fec_sw_v2(const Bytes& payload);

}  // namespace corvane::transport
