/*
 * Checks the two protected forms of a packet on the wire. The MAC form is the 18-byte header, the
 * payload and an 8-byte tag; the sealed form is the header, an 8-byte counter, the ciphertext and
 * a 16-byte tag. Tests encode a packet from data_packet() with keys derived from psk(), then
 * verify or open it, whole or altered. Offsets and sizes are written as plain numbers, so a change
 * of layout shows up here.
 */
#include "common/auth/protection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_util.hpp"

namespace corvane::auth {
namespace CORVANE_TEST_FILE_ID {

using test::hex;
using test::unhex;
using transport::Packet;
using transport::PacketType;

// Built on first use and shared by the tests; the reference stays valid until the program ends.
const PskKey& psk() {
  static const PskKey k(unhex("000102030405060708090a0b0c0d0e0f"));
  return k;
}

// Payload byte i holds the low 8 bits of i, so misplaced bytes show up; the pattern repeats after
// 256. The fixed header has timestamp 1,000,000, sequence number 77 and sender 4, the sender id
// most tests here derive their keys for.
Packet data_packet(size_t n, PacketType t = PacketType::Data, uint16_t flags = 0) {
  std::vector<uint8_t> payload(n);
  for (size_t i = 0; i < n; ++i) payload[i] = uint8_t(i);
  return Packet{Bytes(payload), 1'000'000, 77, flags, 4, t};
}

TEST(Protection, SizesOfBothForms) {
  const auto mac = derive_data_mac_key(psk(), 1, 4);
  const auto aead = derive_data_aead_key(psk(), 1, 4, DataCipher::Aes256Gcm);
  // 18 + 100 + 8 = 126 for the MAC form and 18 + 8 + 100 + 16 = 142 for the sealed one. An empty
  // payload leaves the bare overhead, 26 and 42, which are also the smallest lengths a receiver
  // can accept.
  EXPECT_EQ(encode_packet_mac(data_packet(100), &mac).size(), 126u);
  EXPECT_EQ(encode_packet_sealed(data_packet(100), aead, 0).size(), 142u);
  EXPECT_EQ(encode_packet_mac(data_packet(0), &mac).size(), 26u);
  EXPECT_EQ(encode_packet_sealed(data_packet(0), aead, 0).size(), 42u);
}

TEST(Protection, MacFormMatchesIndependentReference) {
  const auto j = nlohmann::json::parse(test::read_test_data("key_vectors.json"));
  for (const auto& c : j.at("mac_forms")) {
    const PskKey k(unhex(c.at("psk").get<std::string>()));
    const auto mac = derive_data_mac_key(k, std::stoull(c.at("session_id").get<std::string>()), c.at("sender_id").get<uint8_t>());
    // The packet type is dereferenced without a check, so the vectors may hold only type numbers
    // that packet_type_from_u8 knows.
    Packet p{Bytes(unhex(c.at("payload").get<std::string>())), std::stoull(c.at("timestamp_us").get<std::string>()),
             c.at("seq").get<uint32_t>(), c.at("flags").get<uint16_t>(), c.at("sender_id").get<uint8_t>(),
             *transport::packet_type_from_u8(c.at("packet_type").get<uint8_t>())};
    const auto wire = encode_packet_mac(p, &mac);
    EXPECT_EQ(hex(wire), c.at("datagram").get<std::string>());
    EXPECT_TRUE(verify_mac(mac, wire));
  }
}

TEST(Protection, UnprotectedTypesStayPlain) {
  const auto mac = derive_data_mac_key(psk(), 1, 4);
  for (PacketType t : {PacketType::Dummy, PacketType::Control, PacketType::ProbeRtt, PacketType::TimeSync}) {
    const Packet p = data_packet(30, t);
    // Although a key is given, these types get neither a tag nor FLAG_MAC: the bytes equal the
    // plain encoding.
    EXPECT_EQ(encode_packet_mac(p, &mac), transport::encode_packet(p)) << int(t);
  }
  for (PacketType t : {PacketType::Data, PacketType::Fec, PacketType::FecSw, PacketType::FecSwV2, PacketType::Retransmit})
    EXPECT_TRUE(is_protected_type(t));
  // No key: plain.
  EXPECT_EQ(encode_packet_mac(data_packet(30), nullptr), transport::encode_packet(data_packet(30)));
}

TEST(Protection, MacCoversHeaderWithFlagSet) {
  const auto mac = derive_data_mac_key(psk(), 1, 4);
  const auto wire = encode_packet_mac(data_packet(40), &mac);
  // The flags field is little-endian in bytes 2 and 3. The packet was made with flags 0, so
  // FLAG_MAC is the one bit set.
  EXPECT_EQ(wire[2] | (wire[3] << 8), transport::FLAG_MAC);
  // The tag is over the header as sent, FLAG_MAC included: recomputing it over the header
  // without the flag gives a different tag.
  auto without_flag = wire;
  // Byte 3 is the high half of the flags, so the mask is shifted down by 8 to clear FLAG_MAC
  // there.
  without_flag[3] &= uint8_t(~(transport::FLAG_MAC >> 8));
  // The input is the datagram without its tag, and the wire carries just the first MAC_TAG_LEN
  // bytes of the computed value.
  const auto tag = mac.compute(std::span(without_flag).first(wire.size() - MAC_TAG_LEN));
  EXPECT_NE(hex(std::span(tag).first(MAC_TAG_LEN)), hex(std::span(wire).last(MAC_TAG_LEN)));
  const auto real = mac.compute(std::span(wire).first(wire.size() - MAC_TAG_LEN));
  EXPECT_EQ(hex(std::span(real).first(MAC_TAG_LEN)), hex(std::span(wire).last(MAC_TAG_LEN)));
}

TEST(Protection, AnyFlippedBitFailsTheCheck) {
  const auto mac = derive_data_mac_key(psk(), 1, 4);
  for (DataCipher cipher : {DataCipher::Aes256Gcm, DataCipher::ChaCha20Poly1305}) {
    const auto aead = derive_data_aead_key(psk(), 1, 4, cipher);
    const auto sealed = encode_packet_sealed(data_packet(64), aead, 5);
    // Covers all 106 bytes: header, counter, ciphertext and tag. Bit 13, for example, is bit 5 of
    // byte 1. A changed header fails because it is authenticated along with the ciphertext, a
    // changed counter because it gives another nonce.
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
      auto w = sealed;
      w[bit / 8] ^= uint8_t(1u << (bit % 8));
      EXPECT_FALSE(open_sealed(aead, w)) << "bit " << bit;
    }
    // The untouched datagram still opens, so the refusals above are due to the flips.
    EXPECT_EQ(*open_sealed(aead, sealed), data_packet(64).payload.to_vector());
  }
  const auto wire = encode_packet_mac(data_packet(64), &mac);
  ASSERT_TRUE(verify_mac(mac, wire));
  for (size_t bit = 0; bit < wire.size() * 8; ++bit) {
    auto w = wire;
    w[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_FALSE(verify_mac(mac, w)) << "bit " << bit;
  }
}

// Opening into a kept buffer (the receiver reuses one per datagram) gives the same
// plaintext as the allocating form, leaves the buffer's bytes past it alone, and refuses a
// buffer too small to hold the plaintext rather than write past it.
TEST(Protection, OpeningIntoAKeptBufferMatchesTheAllocatingForm) {
  const auto aead = derive_data_aead_key(psk(), 1, 4, DataCipher::Aes256Gcm);
  for (size_t len : {0u, 1u, 64u, 1104u}) {
    const auto sealed = encode_packet_sealed(data_packet(len), aead, 9);
    // The 0xEE filler makes a stray write visible. With 2048 bytes, buf[len] stays in range even
    // for the longest payload, 1104.
    std::vector<uint8_t> buf(2048, 0xEE);
    const auto n = open_sealed(aead, sealed, buf);
    ASSERT_TRUE(n) << len;
    ASSERT_EQ(*n, len);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(len)), *open_sealed(aead, sealed));
    EXPECT_EQ(buf[len], 0xEE) << "wrote past the plaintext";
    // No buffer is smaller than an empty plaintext, so length 0 has no such case.
    if (len > 0) {
      std::vector<uint8_t> small(len - 1, 0xEE);
      EXPECT_FALSE(open_sealed(aead, sealed, small)) << len;
      EXPECT_EQ(small, std::vector<uint8_t>(len - 1, 0xEE));
    }
    auto bad = sealed;
    // The last byte belongs to the tag. The buffer is large enough here, so the refusal comes from
    // authentication and not from size.
    bad.back() ^= 1;
    EXPECT_FALSE(open_sealed(aead, bad, buf)) << len;
  }
  std::vector<uint8_t> buf(64);
  EXPECT_FALSE(open_sealed(aead, std::vector<uint8_t>(41, 0), buf));  // shorter than the sealed form
}

TEST(Protection, WrongKeysFail) {
  const auto mac = derive_data_mac_key(psk(), 1, 4);
  // The same secret and session with sender 5 instead of 4: a key for one sender must not verify
  // another's packets.
  const auto other_mac = derive_data_mac_key(psk(), 1, 5);
  EXPECT_FALSE(verify_mac(other_mac, encode_packet_mac(data_packet(10), &mac)));
  const auto aead = derive_data_aead_key(psk(), 1, 4, DataCipher::Aes256Gcm);
  // Both AEAD keys come from the same derivation inputs, so the cipher alone makes the opening
  // fail.
  const auto chacha = derive_data_aead_key(psk(), 1, 4, DataCipher::ChaCha20Poly1305);
  EXPECT_FALSE(open_sealed(chacha, encode_packet_sealed(data_packet(10), aead, 0)));
}

TEST(Protection, CounterLittleEndianOnWireBigEndianInNonce) {
  const auto aead = derive_data_aead_key(psk(), 1, 4, DataCipher::Aes256Gcm);
  const auto a = encode_packet_sealed(data_packet(10), aead, 0);
  const auto b = encode_packet_sealed(data_packet(10), aead, 1);
  // The counter follows the 18-byte header. With counter 1 its first byte is 01, the low byte
  // first.
  EXPECT_EQ(hex(std::span(a).subspan(18, 8)), "0000000000000000");
  EXPECT_EQ(hex(std::span(b).subspan(18, 8)), "0100000000000000");
  // The 12-byte nonce is four zero bytes followed by the counter as 8 bytes, high byte first. The
  // next value has eight different bytes, so a swapped order cannot go unnoticed.
  EXPECT_EQ(hex(aead_nonce(1)), "000000000000000000000001");
  EXPECT_EQ(hex(aead_nonce(0x0102030405060708ull)), "000000000102030405060708");
  EXPECT_EQ(sealed_counter(b), 1u);

  // Independent check of the nonce: open the ciphertext with the raw primitive and a
  // hand-built big-endian nonce.
  const auto c = encode_packet_sealed(data_packet(10), aead, 0x0102030405060708ull);
  const auto nonce = unhex("000000000102030405060708");
  std::vector<uint8_t> out(10);
  // The 18 header bytes are passed as associated data exactly as sent, and the ciphertext with its
  // tag starts at 18 + 8 = 26.
  EXPECT_TRUE(aead.open(std::span<const uint8_t, 12>(nonce.data(), 12), std::span(c).first(18),
                        std::span(c).subspan(26), out.data()));
}

TEST(Protection, FlagsKeptAndProtectionBitAdded) {
  // Two bits unrelated to protection. The exact comparisons below show that both survive and that
  // each form adds its own bit and not the other's.
  const uint16_t flags = transport::FLAG_RETRANSMIT | 0x0100;
  const auto mac = derive_data_mac_key(psk(), 1, 4);
  const auto aead = derive_data_aead_key(psk(), 1, 4, DataCipher::Aes256Gcm);
  const auto m = encode_packet_mac(data_packet(5, PacketType::Retransmit, flags), &mac);
  const auto s = encode_packet_sealed(data_packet(5, PacketType::Retransmit, flags), aead, 0);
  EXPECT_EQ(m[2] | (m[3] << 8), flags | transport::FLAG_MAC);
  EXPECT_EQ(s[2] | (s[3] << 8), flags | transport::FLAG_ENCRYPTED);
}

TEST(Protection, ShortDatagramsAreRefused) {
  const auto mac = derive_data_mac_key(psk(), 1, 4);
  const auto aead = derive_data_aead_key(psk(), 1, 4, DataCipher::Aes256Gcm);
  const std::vector<uint8_t> b(41, 0);
  // 25 and 41 are each one byte below the smallest valid length, 26 and 42.
  EXPECT_FALSE(verify_mac(mac, std::span(b).first(25)));
  EXPECT_FALSE(open_sealed(aead, b));
  // The counter's bytes 18 to 25 would fit in 41 bytes, but a datagram too short to be a sealed
  // one yields no counter.
  EXPECT_FALSE(sealed_counter(b));
}

}  // namespace
}  // namespace corvane::auth
