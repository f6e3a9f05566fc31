#pragma once
// Key material of the protocol: the data cipher setting, the pre-shared key, each path's
// two data keys and the handshake MAC. Pure computation: no logging, no state.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/auth/cipher.hpp"
#include "common/crypto.hpp"
#include "common/result.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::auth {

using PskKey = crypto::HmacKey;      // HMAC-SHA256 key over the pre-shared key bytes
using DataMacKey = crypto::HmacKey;  // 32 bytes of key material
using DataAeadKey = crypto::AeadKey;

inline constexpr std::string_view kEncLabel = "corvane-data-enc";
inline constexpr std::string_view kMacLabel = "corvane-data-mac";

// "aes256gcm" / "aes-256-gcm" / "chacha20poly1305" / "chacha20-poly1305", after trimming
// and lower-casing ASCII letters.
Result<DataCipher, std::string> parse_cipher(std::string_view text);
DataCipher cipher_or_default(std::string_view text) noexcept;

// Hexadecimal pre-shared key of at least 16 bytes, surrounding white space ignored.
Result<PskKey, std::string> parse_hmac_key(std::string_view text);

// A device identity written as 32 hexadecimal digits of either case; every "-" is ignored,
// so the hyphenated UUID form reads too. Errors show the text as given: "device_id must be
// a 16-byte UUID (32 hex chars), got {}" (not 32 bytes once hyphens are gone) and
// "device_id {} has a non-hex character".
Result<transport::DeviceId, std::string> parse_device_id(std::string_view text);

DataAeadKey derive_data_aead_key(const PskKey& psk, uint64_t session_id, uint8_t sender_id, DataCipher cipher);
DataMacKey derive_data_mac_key(const PskKey& psk, uint64_t session_id, uint8_t sender_id);

// HMAC-SHA256 over sender_id || handshake body as sent || challenge nonce.
transport::HandshakeTag handshake_mac(const PskKey& psk, uint8_t sender_id, std::span<const uint8_t> handshake_body,
                                      const transport::Nonce& nonce);

// A fresh 16-byte challenge nonce from the system random source.
transport::Nonce random_challenge();

// Constant-time comparison of two equally long byte strings.
bool equal_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

}  // namespace corvane::auth
