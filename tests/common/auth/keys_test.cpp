/*
 * Checks the way from configured text to working keys: cipher names and hex keys are parsed, then
 * per-sender MAC and AEAD keys and the handshake MAC are derived from a PskKey. The parsers are
 * tested with tables that also fix the exact error texts. The derivations are compared with
 * key_vectors.json, so a change to how a key is derived fails here even if both ends of a
 * connection would still agree with each other.
 */
#include "common/auth/keys.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_util.hpp"

namespace corvane::auth {
namespace CORVANE_TEST_FILE_ID {

using test::hex;
using test::unhex;

TEST(Keys, ParseCipherTable) {
  struct Case {
    const char* text;
    std::optional<DataCipher> want;
    const char* error;
  };
  // Names are trimmed, lower-cased and accepted with or without hyphens; the error quotes the
  // cleaned text, so "  Foo " is reported as 'foo'. The literal with the NBSP is split in two
  // because a hex escape takes in as many hex digits as follow, and would swallow the "ae" of
  // "aes".
  const Case cases[] = {
      {" ChaCha20-Poly1305 ", DataCipher::ChaCha20Poly1305, nullptr},
      {"chacha20poly1305", DataCipher::ChaCha20Poly1305, nullptr},
      {"AES256GCM", DataCipher::Aes256Gcm, nullptr},
      {"aes-256-gcm", DataCipher::Aes256Gcm, nullptr},
      {"aes256gcm\n", DataCipher::Aes256Gcm, nullptr},
      {"\xC2\xA0" "aes256gcm\xE3\x80\x80", DataCipher::Aes256Gcm, nullptr},  // NBSP and ideographic space
      {"aes128gcm", std::nullopt, "unknown data cipher 'aes128gcm' (expected 'aes256gcm' or 'chacha20poly1305')"},
      {"  Foo ", std::nullopt, "unknown data cipher 'foo' (expected 'aes256gcm' or 'chacha20poly1305')"},
      {"", std::nullopt, "unknown data cipher '' (expected 'aes256gcm' or 'chacha20poly1305')"},
  };
  for (const auto& c : cases) {
    auto r = parse_cipher(c.text);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Unlike parse_cipher, this form reports no error: empty or unknown text quietly becomes
  // AES-256-GCM, while a known name is still honoured in any case.
  EXPECT_EQ(cipher_or_default(""), DataCipher::Aes256Gcm);
  EXPECT_EQ(cipher_or_default("nonsense"), DataCipher::Aes256Gcm);
  EXPECT_EQ(cipher_or_default("CHACHA20POLY1305"), DataCipher::ChaCha20Poly1305);
  EXPECT_EQ(cipher_name(DataCipher::ChaCha20Poly1305), "ChaCha20Poly1305");
}

TEST(Keys, ParseHmacKeyTable) {
  const std::string k32(32, 'a');
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
    size_t bytes = 0;
  };
  // The order of the checks shows in the errors: 31 characters are also too few, but the odd
  // length is reported first. Sizes are in decoded bytes, so 30 characters are 15 bytes and 32
  // just reach the minimum of 16. Offsets count bytes of the text. A sign is not a hex digit, so
  // "+a" is refused, though common number parsers would read it as 10.
  const Case cases[] = {
      {std::string(31, 'a'), "hmac_key hex must have even length"},
      {std::string(30, 'a'), "hmac_key must be >= 16 bytes (32 hex chars), got 15"},
      {"", "hmac_key must be >= 16 bytes (32 hex chars), got 0"},
      {k32, nullptr, 16},
      {"ABCDEF0123456789ABCDEF0123456789", nullptr, 16},
      {"  " + k32 + "\n", nullptr, 16},
      {std::string(200, 'f'), nullptr, 100},
      {"aaaag" + std::string(27, 'a'), "invalid hex byte in hmac_key at offset 4"},
      {"aa\xC3\xA9" + std::string(28, 'a'), "invalid hex byte in hmac_key at offset 2"},  // é: 2 bytes
      {"+a" + std::string(30, 'a'), "invalid hex byte in hmac_key at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_hmac_key(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->key_bytes().size(), c.bytes);
    }
  }
}

TEST(Keys, DerivationsMatchIndependentReference) {
  const auto j = nlohmann::json::parse(test::read_test_data("key_vectors.json"));
  for (const auto& c : j.at("derivations")) {
    const PskKey psk(unhex(c.at("psk").get<std::string>()));
    // Session ids are stored as text in the vectors, since many JSON tools keep numbers as doubles
    // and lose digits above 2^53.
    const uint64_t session_id = std::stoull(c.at("session_id").get<std::string>());
    const uint8_t sender_id = c.at("sender_id").get<uint8_t>();
    const auto mac_key = derive_data_mac_key(psk, session_id, sender_id);
    EXPECT_EQ(hex(mac_key.key_bytes()), c.at("mac_key").get<std::string>());

    // The AEAD key is only reachable through sealing: seal with ours and open with one
    // built from the reference bytes.
    const auto ref_bytes = unhex(c.at("enc_key").get<std::string>());
    // The same reference bytes serve both ciphers: the choice of cipher does not enter into the
    // derived key.
    for (DataCipher cipher : {DataCipher::Aes256Gcm, DataCipher::ChaCha20Poly1305}) {
      const auto ours = derive_data_aead_key(psk, session_id, sender_id, cipher);
      const crypto::AeadKey ref(cipher, std::span<const uint8_t, 32>(ref_bytes.data(), 32));
      const std::vector<uint8_t> nonce(12, 3), plain{1, 2, 3, 4, 5};
      // Sealing appends a 16-byte tag to the ciphertext, so 5 bytes of plaintext need room for 21.
      std::vector<uint8_t> sealed(plain.size() + 16), opened(plain.size());
      ASSERT_TRUE(ours.seal(std::span<const uint8_t, 12>(nonce.data(), 12), {}, plain, sealed.data()));
      EXPECT_TRUE(ref.open(std::span<const uint8_t, 12>(nonce.data(), 12), {}, sealed, opened.data()));
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST(Keys, DifferentSendersGetDifferentKeys) {
  const PskKey psk(std::vector<uint8_t>(16, 1));
  EXPECT_NE(hex(derive_data_mac_key(psk, 9, 1).key_bytes()), hex(derive_data_mac_key(psk, 9, 2).key_bytes()));
  // The same inputs give the same key again, so the difference above comes from the sender id and
  // not from chance.
  EXPECT_EQ(hex(derive_data_mac_key(psk, 9, 1).key_bytes()), hex(derive_data_mac_key(psk, 9, 1).key_bytes()));
}

TEST(Keys, HandshakeMacMatchesIndependentReference) {
  const auto j = nlohmann::json::parse(test::read_test_data("key_vectors.json"));
  // Bodies of 25 bytes are counted apart from the others. Both counts must end above zero, or the
  // test could pass while the vectors cover just one kind.
  int short_bodies = 0, long_bodies = 0;
  for (const auto& c : j.at("handshake_macs")) {
    const PskKey psk(unhex(c.at("psk").get<std::string>()));
    const auto body = unhex(c.at("body").get<std::string>());
    const auto nonce_v = unhex(c.at("nonce").get<std::string>());
    transport::Nonce nonce;
    // std::copy does not check the target's size, so a nonce in the vectors must not be longer
    // than transport::Nonce.
    std::copy(nonce_v.begin(), nonce_v.end(), nonce.begin());
    EXPECT_EQ(hex(handshake_mac(psk, c.at("sender_id").get<uint8_t>(), body, nonce)), c.at("mac").get<std::string>());
    (body.size() == 25 ? short_bodies : long_bodies)++;
  }
  EXPECT_GT(short_bodies, 0);
  EXPECT_GT(long_bodies, 0);
}

TEST(Keys, RandomChallengesDiffer) { EXPECT_NE(random_challenge(), random_challenge()); }

}  // namespace
}  // namespace corvane::auth
