/*
 * Turns configuration text into a cipher choice, a pre-shared key or a device identity, and
 * computes the keys and tags that depend on the pre-shared key. The parsers hand bad text back as
 * an error string in the Result. Both data keys come from the same keyed hash over session id,
 * sender id and a label, so two ends holding the same key and ids derive equal keys without
 * sending them. Nothing is kept between calls.
 */
#include "common/auth/keys.hpp"

#include <cassert>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/byte_io.hpp"
#include "common/text.hpp"

namespace corvane::auth {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

crypto::Digest derive(const PskKey& psk, uint64_t session_id, uint8_t sender_id, std::string_view label) {
  // 8 bytes of session id, 1 of sender id and 16 of label fill the 25 exactly, and these fixed
  // positions keep different inputs from forming the same message.
  std::array<uint8_t, 25> msg{};
  store_le64(msg.data(), session_id);
  msg[8] = sender_id;
  // The copy below takes 16 bytes whatever the label's size, so both labels must be exactly that
  // long.
  static_assert(kEncLabel.size() == 16 && kMacLabel.size() == 16);
  std::memcpy(msg.data() + 9, label.data(), 16);
  return psk.compute(msg);
}

}  // namespace

Result<DataCipher, std::string> parse_cipher(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim(text));
  if (t == "aes256gcm" || t == "aes-256-gcm") return DataCipher::Aes256Gcm;
  if (t == "chacha20poly1305" || t == "chacha20-poly1305") return DataCipher::ChaCha20Poly1305;
  return Err{fmt::format("unknown data cipher '{}' (expected 'aes256gcm' or 'chacha20poly1305')", t)};
}

// Unknown or empty text gives Aes256Gcm and the error text is dropped; call parse_cipher to report
// it.
DataCipher cipher_or_default(std::string_view text) noexcept {
  auto r = parse_cipher(text);
  return r ? *r : DataCipher::Aes256Gcm;
}

Result<PskKey, std::string> parse_hmac_key(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.size() % 2 != 0) return Err{std::string("hmac_key hex must have even length")};
  std::vector<uint8_t> bytes;
  bytes.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
    // The offset counts characters of the trimmed text, not of the text as given.
    if (hi < 0 || lo < 0) return Err{fmt::format("invalid hex byte in hmac_key at offset {}", i)};
    bytes.push_back(uint8_t(hi * 16 + lo));
  }
  // Counts decoded bytes: 30 digits give 15 and are refused, 32 give 16 and pass. Empty text also
  // ends here, with 0.
  if (bytes.size() < 16) return Err{fmt::format("hmac_key must be >= 16 bytes (32 hex chars), got {}", bytes.size())};
  return PskKey(bytes);
}

Result<transport::DeviceId, std::string> parse_device_id(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c != '-') digits.push_back(c);
  // Only hyphens are skipped, so a surrounding space counts as a digit here and makes the length
  // 33.
  if (digits.size() != 32)
    return Err{fmt::format("device_id must be a 16-byte UUID (32 hex chars), got {}", text)};
  transport::DeviceId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return Err{fmt::format("device_id {} has a non-hex character", text)};
    id[i] = uint8_t(hi << 4 | lo);
  }
  return id;
}

DataAeadKey derive_data_aead_key(const PskKey& psk, uint64_t session_id, uint8_t sender_id, DataCipher cipher) {
  const crypto::Digest d = derive(psk, session_id, sender_id, kEncLabel);
  static_assert(std::tuple_size_v<crypto::Digest> == crypto::kAeadKeyLen, "32-byte PRF output matches AEAD key length");
  return DataAeadKey(cipher, std::span<const uint8_t, crypto::kAeadKeyLen>(d));
}

DataMacKey derive_data_mac_key(const PskKey& psk, uint64_t session_id, uint8_t sender_id) {
  const crypto::Digest d = derive(psk, session_id, sender_id, kMacLabel);
  return DataMacKey(d);
}

transport::HandshakeTag handshake_mac(const PskKey& psk, uint8_t sender_id, std::span<const uint8_t> body,
                                      const transport::Nonce& nonce) {
  const uint8_t id[1] = {sender_id};
  return psk.compute(id, body, nonce);
}

transport::Nonce random_challenge() {
  transport::Nonce n;
  crypto::random_bytes(n);
  return n;
}

bool equal_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // Differences are gathered over the whole length with no early exit, so the time taken does not
  // show where the first mismatch lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace corvane::auth
