// Known-answer tests of the primitives against their RFC and NIST vectors.
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_util.hpp"

namespace corvane::crypto {
namespace CORVANE_TEST_FILE_ID {

using test::bytes_of;
using test::hex;
using test::unhex;

// Runs HMAC-SHA-256, SHA-256 and two AEAD ciphers on fixed inputs and compares the output, as hex,
// with published values. The HMAC and AEAD tests loop over a table and build a new key object for
// each row. Those loops also check that a key object can be reused, that split input changes
// nothing, and that sealed data opens again unless its tag is altered. The last two tests cover
// sealing over the input buffer and the random source.
TEST(CryptoKat, HmacSha256Rfc4231) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
    // Number of leading digest bytes compared with mac. Rows that leave it out compare the whole
    // digest; the row with 16 gives 32 hex digits.
    size_t truncate = 32;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::vector<uint8_t>(20, 0x0c), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b", 16},
      {std::vector<uint8_t>(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<uint8_t>(131, 0xaa),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key "
                "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    HmacKey k(c.key);
    const Digest d = k.compute(c.data);
    EXPECT_EQ(hex(std::span(d).first(c.truncate)), c.mac);
    // The reused context must give the same answer again, and split input the same too.
    const auto half = std::span(c.data).size() / 2;
    // The cut falls at half the length, so "Hi There" goes in as 4 and 4 bytes. The MAC must
    // depend on the joined bytes, not on the cut.
    const Digest d2 = k.compute(std::span(c.data).first(half), std::span(c.data).subspan(half));
    EXPECT_EQ(d, d2);
  }
}

TEST(CryptoKat, Sha256) {
  EXPECT_EQ(hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The strings are hex, decoded in the loop. A key needs 64 digits and a nonce 24, because the
// spans made from them take 32 and 12 bytes whatever the vector's size.
struct AeadCase {
  auth::DataCipher cipher;
  const char *key, *nonce, *aad, *plain, *cipher_text, *tag;
};

TEST(CryptoKat, AeadVectors) {
  const AeadCase cases[] = {
      // NIST GCM specification, test cases 13, 14 and 16 (AES-256).
      {auth::DataCipher::Aes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {auth::DataCipher::Aes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {auth::DataCipher::Aes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      // RFC 8439 section 2.8.2.
      {auth::DataCipher::ChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
       "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f"
       "6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062"
       "652069742e",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
       "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
       "c64b6116",
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const auto& c : cases) {
    const auto key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad), plain = unhex(c.plain);
    AeadKey k(c.cipher, std::span<const uint8_t, 32>(key.data(), 32));
    // The ciphertext comes first and the tag right after it, so 16 plain bytes need 32 here. An
    // empty plaintext leaves the tag alone.
    std::vector<uint8_t> out(plain.size() + kAeadTagLen);
    ASSERT_TRUE(k.seal(std::span<const uint8_t, 12>(nonce.data(), 12), aad, plain, out.data()));
    EXPECT_EQ(hex(std::span(out).first(plain.size())), c.cipher_text) << auth::cipher_name(c.cipher);
    EXPECT_EQ(hex(std::span(out).subspan(plain.size())), c.tag) << auth::cipher_name(c.cipher);

    std::vector<uint8_t> back(plain.size());
    EXPECT_TRUE(k.open(std::span<const uint8_t, 12>(nonce.data(), 12), aad, out, back.data()));
    EXPECT_EQ(back, plain);
    // Flips one bit of the last tag byte and leaves key, nonce, aad and ciphertext as they were,
    // so only the tag check can refuse it. The good open has to come first.
    out.back() ^= 1;
    EXPECT_FALSE(k.open(std::span<const uint8_t, 12>(nonce.data(), 12), aad, out, back.data()));
  }
}

TEST(Crypto, SealInPlace) {
  std::vector<uint8_t> key(32, 7), nonce(12, 1);
  AeadKey k(auth::DataCipher::Aes256Gcm, std::span<const uint8_t, 32>(key.data(), 32));
  std::vector<uint8_t> buf(64 + kAeadTagLen, 0x55);
  // Taken before the in-place call overwrites these 64 bytes, so that both seals read the same
  // plaintext.
  std::vector<uint8_t> copy(buf.begin(), buf.begin() + 64);
  std::vector<uint8_t> ref(64 + kAeadTagLen);
  ASSERT_TRUE(k.seal(std::span<const uint8_t, 12>(nonce.data(), 12), {}, copy, ref.data()));
  // Input and output start at the same address. Key and nonce repeat those of the reference call,
  // since otherwise the two results could not be compared, tag included.
  ASSERT_TRUE(k.seal(std::span<const uint8_t, 12>(nonce.data(), 12), {}, std::span(buf).first(64), buf.data()));
  EXPECT_EQ(buf, ref);
}

TEST(Crypto, RandomBytesDiffer) {
  // Two uniform 64-bit draws match by chance about once in 2^64 runs.
  EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace corvane::crypto
