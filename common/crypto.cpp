/*
 * Wraps GnuTLS for hashing, keyed digests, authenticated encryption and random bytes. A key object
 * sets up its GnuTLS handle once, in the constructor, and uses it for each later message. The
 * handle sits in an Impl beside a mutex that is held while a message is processed, so threads
 * sharing a key take turns. Constructors and the random source report failure by throwing, seal()
 * and open() by returning false.
 */
#include "common/crypto.hpp"

#include <cassert>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace corvane::crypto {

Digest sha256(std::span<const uint8_t> data) {
  Digest d{};
  const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d.data());
  assert(rc == 0 && "SHA-256 of a memory buffer cannot fail");
  (void)rc;
  return d;
}

struct HmacKey::Impl {
  std::vector<uint8_t> key;
  mutable std::mutex mu;
  gnutls_hmac_hd_t hd = nullptr;
  ~Impl() {
    if (hd) gnutls_hmac_deinit(hd, nullptr);
  }
};

HmacKey::HmacKey(std::span<const uint8_t> key) : impl_(std::make_shared<Impl>()) {
  // key_bytes() returns a view into this copy, so the view lasts only as long as the Impl.
  impl_->key.assign(key.begin(), key.end());
  // GnuTLS refuses a null key pointer even for an empty key.
  static const uint8_t kEmpty = 0;
  const void* kp = impl_->key.empty() ? &kEmpty : impl_->key.data();
  if (gnutls_hmac_init(&impl_->hd, GNUTLS_MAC_SHA256, kp, impl_->key.size()) < 0)
    throw std::runtime_error("gnutls_hmac_init(SHA256) failed");
}

// The parts are joined without separators: "ab" with "c" gives the same digest as "a" with "bc",
// so a caller that must tell them apart needs fixed lengths or its own framing.
Digest HmacKey::compute(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c) const {
  Digest d{};
  // The handle holds the running state of one message, so the lock spans all updates and the
  // output; interleaved calls would mix their data.
  std::lock_guard lock(impl_->mu);
  for (auto part : {a, b, c})
    if (!part.empty()) gnutls_hmac(impl_->hd, part.data(), part.size());
  // Output resets the context to its keyed start, ready for the next message.
  gnutls_hmac_output(impl_->hd, d.data());
  return d;
}

Digest HmacKey::compute(std::span<const uint8_t> data) const { return compute(data, {}, {}); }
Digest HmacKey::compute(std::span<const uint8_t> a, std::span<const uint8_t> b) const { return compute(a, b, {}); }
std::span<const uint8_t> HmacKey::key_bytes() const { return impl_->key; }

struct AeadKey::Impl {
  auth::DataCipher cipher;
  mutable std::mutex mu;
  gnutls_aead_cipher_hd_t hd = nullptr;
  ~Impl() {
    if (hd) gnutls_aead_cipher_deinit(hd);
  }
};

AeadKey::AeadKey(auth::DataCipher cipher, std::span<const uint8_t, kAeadKeyLen> key) : impl_(std::make_shared<Impl>()) {
  impl_->cipher = cipher;
  std::array<uint8_t, kAeadKeyLen> copy;
  std::memcpy(copy.data(), key.data(), kAeadKeyLen);
  // gnutls_datum_t takes a pointer to non-const bytes, hence the local copy.
  gnutls_datum_t k{copy.data(), static_cast<unsigned>(kAeadKeyLen)};
  const auto alg = cipher == auth::DataCipher::Aes256Gcm ? GNUTLS_CIPHER_AES_256_GCM : GNUTLS_CIPHER_CHACHA20_POLY1305;
  const int rc = gnutls_aead_cipher_init(&impl_->hd, alg, &k);
  std::memset(copy.data(), 0, copy.size());
  if (rc < 0) throw std::runtime_error(std::string("gnutls_aead_cipher_init failed: ") + gnutls_strerror(rc));
}

auth::DataCipher AeadKey::cipher() const { return impl_->cipher; }

bool AeadKey::seal(std::span<const uint8_t, kAeadNonceLen> nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> plaintext, uint8_t* out) const {
  // `out` needs room for the plaintext plus kAeadTagLen bytes. The caller must use a new nonce for
  // each message sealed under a key, as both ciphers lose their protection on a repeat.
  size_t out_len = plaintext.size() + kAeadTagLen;
  std::lock_guard lock(impl_->mu);
  const int rc = gnutls_aead_cipher_encrypt(impl_->hd, nonce.data(), nonce.size(), aad.data(), aad.size(), kAeadTagLen,
                                            plaintext.data(), plaintext.size(), out, &out_len);
  return rc == 0 && out_len == plaintext.size() + kAeadTagLen;
}

bool AeadKey::open(std::span<const uint8_t, kAeadNonceLen> nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> ct, uint8_t* out) const {
  // Must come before the subtraction below, which would wrap around on shorter input.
  if (ct.size() < kAeadTagLen) return false;
  size_t out_len = ct.size() - kAeadTagLen;
  // GnuTLS wants a writable, non-null output even for an empty plaintext.
  uint8_t dummy = 0;
  std::lock_guard lock(impl_->mu);
  const int rc = gnutls_aead_cipher_decrypt(impl_->hd, nonce.data(), nonce.size(), aad.data(), aad.size(), kAeadTagLen,
                                            ct.data(), ct.size(), out_len ? out : &dummy, &out_len);
  // A tag that does not match also gives false, so `out` may be used only after true.
  return rc == 0;
}

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  const int rc = gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size());
  if (rc < 0) throw std::runtime_error("system random source failed");
}

uint64_t random_u64() {
  uint64_t v = 0;
  random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace corvane::crypto
