/*
 * Checks the packet codec in both directions: encode_packet against fixed bytes, decode_packet
 * against round trips, damaged headers and every possible cut. A packet is an 18-byte header
 * followed by the payload, and the header carries no payload length, so the end of the buffer is
 * the end of the payload. decode_packet returns either a packet or a PacketError, which the tests
 * compare both as a value and as text.
 */
#include "common/transport/packet.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_util.hpp"

namespace corvane::transport {
namespace CORVANE_TEST_FILE_ID {

using test::hex;
using test::unhex;

// Kept by hand: a type missing here is not round-tripped. TypeCatalogueIsExact expects the same
// number of types, 15, so both need changing together.
const PacketType kAllTypes[] = {
    PacketType::Data,        PacketType::Fec,      PacketType::ProbeRtt,      PacketType::Control,
    PacketType::Dummy,       PacketType::FecSw,    PacketType::FecSwV2,       PacketType::TimeSync,
    PacketType::TimeSyncAck, PacketType::Feedback, PacketType::RttAck,        PacketType::ProbeBwResult,
    PacketType::Nack,        PacketType::Retransmit, PacketType::CongestionState,
};

TEST(PacketCodec, HeaderLayoutIsLittleEndian) {
  Packet p{Bytes::copy_from(std::string_view("xyz")), 0x0102030405060708ull, 0xA1B2C3D4u, 0x0C01, 0x7E, PacketType::Retransmit};
  // The wire holds version 02, type f5, flags 010c, sender 7e, a reserved 00, timestamp d4c3b2a1,
  // then the eight bytes of seq. The struct lists seq before the timestamp, but the wire has them
  // the other way round.
  EXPECT_EQ(hex(encode_packet(p)), "02f5010c7e00d4c3b2a1080706050403020178797a");
}

TEST(PacketCodec, EveryTypeRoundTrips) {
  for (PacketType t : kAllTypes) {
    for (size_t n : {size_t(0), size_t(1), size_t(1104), size_t(2030)}) {
      std::vector<uint8_t> payload(n);
      for (size_t i = 0; i < n; ++i) payload[i] = uint8_t(i * 7 + 3);
      // Values sit at or near the top of their ranges, so a field narrowed on the way would show:
      // with n = 0, seq has all 64 bits set.
      Packet p{Bytes(payload), 0xFFFFFFFFFFFFFFFFull - n, uint32_t(n) * 977u, 0xFFFF, 255, t};
      const auto wire = encode_packet(p);
      ASSERT_EQ(wire.size(), HEADER_LEN + n);
      auto d = decode_packet(wire);
      ASSERT_TRUE(d) << d.error().to_string();
      EXPECT_EQ(d->packet_type, t);
      EXPECT_EQ(d->flags, 0xFFFF);
      EXPECT_EQ(d->sender_id, 255);
      EXPECT_EQ(d->seq, p.seq);
      EXPECT_EQ(d->timestamp_us, p.timestamp_us);
      EXPECT_EQ(d->payload, p.payload);
    }
  }
}

TEST(PacketCodec, DecodedPayloadIsACopy) {
  auto wire = encode_packet({Bytes::copy_from(std::string_view("abc")), 0, 0, 0, 0, PacketType::Data});
  auto d = decode_packet(wire);
  ASSERT_TRUE(d);
  wire[HEADER_LEN] = 'z';  // the receive buffer is reused at once
  EXPECT_EQ(d->payload[0], 'a');
}

TEST(PacketCodec, DecodeErrorsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    PacketError want;
    const char* text;
  };
  // The third case has both a wrong version and an unknown type, and the version must be the one
  // reported. The 17-byte case has a good version and type and lacks only the last byte of seq.
  const Case cases[] = {
      {"empty", {}, PacketError::too_short(18, 0), "buffer too short: need 18 bytes, got 0"},
      {"17 bytes", unhex("02 01 0000 00 00 00000000 00000000000000"), PacketError::too_short(18, 17),
       "buffer too short: need 18 bytes, got 17"},
      {"version 1 with unknown type", unhex("01 03 0000 00 00 00000000 0000000000000000"),
       PacketError::invalid_version(1), "invalid protocol version: 1"},
      {"version 3", unhex("03 01 0000 00 00 00000000 0000000000000000"), PacketError::invalid_version(3),
       "invalid protocol version: 3"},
      {"type 0x03", unhex("02 03 0000 00 00 00000000 0000000000000000"), PacketError::unknown_type(3),
       "unknown packet type: 0x03"},
      {"type 0xf7", unhex("02 f7 0000 00 00 00000000 0000000000000000"), PacketError::unknown_type(0xF7),
       "unknown packet type: 0xf7"},
  };
  for (const auto& c : cases) {
    auto d = decode_packet(c.wire);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), c.want) << c.name;
    EXPECT_EQ(d.error().to_string(), c.text) << c.name;
  }
  EXPECT_EQ(PacketError::payload_too_large(3000, 2048).to_string(), "payload exceeds max size: 3000 > 2048");
}

TEST(PacketCodec, TypeCatalogueIsExact) {
  int known = 0;
  // Goes through all 256 codes, so a code that the decoder accepts but packet_type_from_u8 does
  // not, or the reverse, is caught.
  for (int code = 0; code < 256; ++code) {
    std::vector<uint8_t> wire(HEADER_LEN, 0);
    wire[0] = 2;
    wire[1] = uint8_t(code);
    const bool ok = bool(decode_packet(wire));
    EXPECT_EQ(ok, packet_type_from_u8(uint8_t(code)).has_value()) << code;
    known += ok;
  }
  EXPECT_EQ(known, 15);
  EXPECT_EQ(packet_type_name(PacketType::FecSwV2), "FecSwV2");
  EXPECT_EQ(packet_type_name(PacketType::CongestionState), "CongestionState");
}

TEST(PacketCodec, ReservedByteAndUnknownFlagsAreIgnored) {
  // Byte 5 is ee, where the encoder writes 00, and decoding still succeeds. The flags come back
  // exactly as sent, f0f0, with no bits masked off.
  auto wire = unhex("02 01 f0f0 09 ee 01000000 0200000000000000 aa");
  auto d = decode_packet(wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->flags, 0xF0F0);
  EXPECT_EQ(d->sender_id, 9);
  EXPECT_EQ(d->payload.size(), 1u);
}

TEST(PacketCodec, EveryTruncationFailsCleanly) {
  const auto wire = encode_packet({Bytes(std::vector<uint8_t>(40, 1)), 5, 6, 7, 8, PacketType::Data});
  for (size_t n = 0; n < HEADER_LEN; ++n)
    EXPECT_FALSE(decode_packet(std::span(wire).first(n))) << "cut at " << n;
  // A cut behind the header is no error, just a shorter payload: the first 20 bytes decode to a
  // payload of 2.
  for (size_t n = HEADER_LEN; n <= wire.size(); ++n)
    EXPECT_EQ(decode_packet(std::span(wire).first(n))->payload.size(), n - HEADER_LEN);
}

TEST(PacketCodec, ControlKindConversions) {
  for (int k = 0; k < 256; ++k) EXPECT_EQ(control_kind_from_u8(uint8_t(k)).has_value(), k >= 1 && k <= 6) << k;
  EXPECT_EQ(to_u8(ControlKind::HandshakeReject), 6);
}

}  // namespace
}  // namespace corvane::transport
