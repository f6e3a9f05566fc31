/*
 * Builds and checks the two protected packet forms. Encoding writes the header with its form's
 * flag first, because the tag of either form covers the header. Checking tests the length before
 * reading any field, then verifies the tag with the same key. In the sealed form the counter
 * travels in the datagram, and both ends rebuild the nonce from it.
 */
#include "common/auth/protection.hpp"

#include <cassert>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "common/byte_io.hpp"

namespace corvane::auth {

using transport::HEADER_LEN;
using transport::PacketType;

bool is_protected_type(PacketType t) noexcept {
  switch (t) {
    case PacketType::Data:
    case PacketType::Fec:
    case PacketType::FecSw:
    case PacketType::FecSwV2:
    case PacketType::Retransmit:
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> encode_packet_mac(const transport::Packet& p, const DataMacKey* key) {
  if (!key || !is_protected_type(p.packet_type)) return transport::encode_packet(p);
  const size_t n = p.payload.size();
  std::vector<uint8_t> out(HEADER_LEN + n + MAC_TAG_LEN);
  // The flag goes into the written header only, p itself is unchanged; set after the tag was
  // computed, it would make verify_mac fail.
  transport::write_header(out.data(), p, uint16_t(p.flags | transport::FLAG_MAC));
  if (n) std::memcpy(out.data() + HEADER_LEN, p.payload.data(), n);
  const crypto::Digest tag = key->compute(std::span<const uint8_t>(out.data(), HEADER_LEN + n));
  std::memcpy(out.data() + HEADER_LEN + n, tag.data(), MAC_TAG_LEN);
  return out;
}

std::array<uint8_t, crypto::kAeadNonceLen> aead_nonce(uint64_t counter) noexcept {
  std::array<uint8_t, crypto::kAeadNonceLen> nonce{};
  // The counter is big-endian here but little-endian in the datagram: counter 1 gives eleven zero
  // bytes, then 01.
  store_be64(nonce.data() + 4, counter);
  return nonce;
}

// Does not look at the packet type, so the caller decides what is sealed. A 10-byte payload gives
// 18 + 8 + 10 + 16 = 52 bytes.
std::vector<uint8_t> encode_packet_sealed(const transport::Packet& p, const DataAeadKey& key, uint64_t counter) {
  const size_t n = p.payload.size();
  std::vector<uint8_t> out(HEADER_LEN + AEAD_FORM_OVERHEAD + n);
  transport::write_header(out.data(), p, uint16_t(p.flags | transport::FLAG_ENCRYPTED));
  store_le64(out.data() + HEADER_LEN, counter);
  const auto nonce = aead_nonce(counter);
  // The counter is not in the associated data but sets the nonce, so a changed counter still makes
  // opening fail.
  const bool ok = key.seal(nonce, std::span<const uint8_t>(out.data(), HEADER_LEN), p.payload.span(),
                           out.data() + HEADER_LEN + AEAD_COUNTER_LEN);
  if (!ok) {
    std::fputs("AEAD seal of a well-formed input cannot fail\n", stderr);
    std::abort();
  }
  return out;
}

bool verify_mac(const DataMacKey& key, std::span<const uint8_t> d) {
  if (d.size() < HEADER_LEN + MAC_TAG_LEN) return false;
  // At the minimum of 26 bytes the body is the 18-byte header alone, an empty payload.
  const size_t body = d.size() - MAC_TAG_LEN;
  const crypto::Digest tag = key.compute(d.first(body));
  return equal_constant_time(std::span<const uint8_t>(tag.data(), MAC_TAG_LEN), d.subspan(body));
}

// Reads the counter without verifying anything; it is authenticated only once open_sealed
// succeeds.
std::optional<uint64_t> sealed_counter(std::span<const uint8_t> d) noexcept {
  if (d.size() < HEADER_LEN + AEAD_FORM_OVERHEAD) return std::nullopt;
  return load_le64(d.data() + HEADER_LEN);
}

std::optional<size_t> open_sealed(const DataAeadKey& key, std::span<const uint8_t> d, std::span<uint8_t> plain) {
  const auto counter = sealed_counter(d);
  if (!counter) return std::nullopt;
  const auto ct = d.subspan(HEADER_LEN + AEAD_COUNTER_LEN);
  // Here ct still ends with the tag: a 60-byte datagram leaves 34 bytes, so 18 of plaintext. The
  // length check in sealed_counter keeps this from wrapping below zero.
  const size_t len = ct.size() - crypto::kAeadTagLen;
  if (plain.size() < len) return std::nullopt;
  if (!key.open(aead_nonce(*counter), d.first(HEADER_LEN), ct, plain.data())) return std::nullopt;
  return len;
}

std::optional<std::vector<uint8_t>> open_sealed(const DataAeadKey& key, std::span<const uint8_t> d) {
  // Must come before the subtraction below, which would wrap to a huge size for a short datagram.
  if (d.size() < HEADER_LEN + AEAD_FORM_OVERHEAD) return std::nullopt;
  std::vector<uint8_t> plain(d.size() - HEADER_LEN - AEAD_FORM_OVERHEAD);
  const auto len = open_sealed(key, d, plain);
  if (!len) return std::nullopt;
  return plain;
}

}  // namespace corvane::auth
