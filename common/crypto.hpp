#pragma once
// Thin wrappers over GnuTLS for the primitives of the protocol: SHA-256, HMAC-SHA256,
// AES-256-GCM / ChaCha20-Poly1305 and the system random source.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/auth/cipher.hpp"

namespace corvane::crypto {

using Digest = std::array<uint8_t, 32>;
inline constexpr size_t kAeadKeyLen = 32;
inline constexpr size_t kAeadNonceLen = 12;
inline constexpr size_t kAeadTagLen = 16;

Digest sha256(std::span<const uint8_t> data);

// An HMAC-SHA256 key with a keyed context that is reused for every computation. Copies
// share the context; concurrent calls are serialised, so a key may be used from several
// threads.
class HmacKey {
 public:
  explicit HmacKey(std::span<const uint8_t> key);
  // HMAC-SHA256 over the concatenation of the parts.
  Digest compute(std::span<const uint8_t> data) const;
  Digest compute(std::span<const uint8_t> a, std::span<const uint8_t> b) const;
  Digest compute(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c) const;
  std::span<const uint8_t> key_bytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A sealing/opening key of one DataCipher. Copies share the context; calls are serialised.
class AeadKey {
 public:
  AeadKey(auth::DataCipher cipher, std::span<const uint8_t, kAeadKeyLen> key);
  auth::DataCipher cipher() const;

  // Writes plaintext.size() + 16 bytes (ciphertext, then tag) to `out`. `out` may equal the
  // plaintext's start (in place). Returns false only if the library refuses.
  bool seal(std::span<const uint8_t, kAeadNonceLen> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> plaintext, uint8_t* out) const;
  // Opens ciphertext-and-tag into `out` (ciphertext.size() - 16 bytes). False when the tag
  // does not verify or the input is shorter than a tag.
  bool open(std::span<const uint8_t, kAeadNonceLen> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> ciphertext_and_tag, uint8_t* out) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Bytes from the system's random source (GnuTLS's nonce/key generator).
void random_bytes(std::span<uint8_t> out);
uint64_t random_u64();

}  // namespace corvane::crypto
