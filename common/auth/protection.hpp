#pragma once
// The two protected forms of a client-to-server packet: the truncated MAC form (header and
// payload in the clear, 8 tag bytes appended) and the AEAD form (header as associated data,
// an explicit counter, ciphertext and tag). Only Data, Fec, FecSw, FecSwV2 and Retransmit
// are ever protected.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/auth/keys.hpp"
#include "common/transport/packet.hpp"

namespace corvane::auth {

inline constexpr size_t MAC_TAG_LEN = 8;
inline constexpr size_t AEAD_COUNTER_LEN = 8;
inline constexpr size_t MAC_FORM_OVERHEAD = MAC_TAG_LEN;                                  // 26 + n in all
inline constexpr size_t AEAD_FORM_OVERHEAD = AEAD_COUNTER_LEN + crypto::kAeadTagLen;      // 42 + n in all

bool is_protected_type(transport::PacketType t) noexcept;

// The MAC form when a key is given and the type is protected; otherwise exactly
// transport::encode_packet().
std::vector<uint8_t> encode_packet_mac(const transport::Packet& p, const DataMacKey* key);

// The AEAD form with the given counter; the caller owns the counter and never repeats it
// under one key.
std::vector<uint8_t> encode_packet_sealed(const transport::Packet& p, const DataAeadKey& key, uint64_t counter);

// 12-byte nonce: four zero bytes, then the counter big-endian.
std::array<uint8_t, crypto::kAeadNonceLen> aead_nonce(uint64_t counter) noexcept;

// Receiver side. A MAC-form datagram is at least 26 bytes and its last 8 bytes equal the
// first 8 of HMAC-SHA256 over everything before them.
bool verify_mac(const DataMacKey& key, std::span<const uint8_t> datagram);

// The counter of an AEAD-form datagram (bytes 18..25, little-endian), if it is long enough.
std::optional<uint64_t> sealed_counter(std::span<const uint8_t> datagram) noexcept;

// Opens an AEAD-form datagram (at least 42 bytes) with the 18 received header bytes as
// associated data; the plaintext payload, or nothing when the tag does not verify.
std::optional<std::vector<uint8_t>> open_sealed(const DataAeadKey& key, std::span<const uint8_t> datagram);
// The same into the caller's buffer, which must hold the plaintext (the datagram's length
// less 42 bytes; a receive buffer always does): the plaintext's length, or nothing when the
// datagram is too short, the buffer too small or the tag does not verify.
std::optional<size_t> open_sealed(const DataAeadKey& key, std::span<const uint8_t> datagram, std::span<uint8_t> plain);

}  // namespace corvane::auth
