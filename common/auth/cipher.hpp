#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::auth {

// The AEAD of the data plane. Both take a 32-byte key and a 12-byte nonce and give a
// 16-byte tag.
enum class DataCipher : uint8_t { Aes256Gcm, ChaCha20Poly1305 };

// The variant name, as log events print it: "Aes256Gcm", "ChaCha20Poly1305".
constexpr std::string_view cipher_name(DataCipher c) noexcept {
  return c == DataCipher::Aes256Gcm ? "Aes256Gcm" : "ChaCha20Poly1305";
}

}  // namespace corvane::auth
