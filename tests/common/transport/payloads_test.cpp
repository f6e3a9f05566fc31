/*
 * Pins the byte layout of the bodies carried inside packets, from the handshake and its replies to
 * feedback, nack and repair symbols. The layout tests encode known values, compare the hex, and in
 * most cases decode the same bytes again. Decoders return a value or a PacketError::too_short
 * holding the bytes needed and the bytes present, and the truncation cases check both numbers.
 * Multi-byte integers in the hex are little-endian, except for the OTI and payload ID of the FEC
 * repair body, which are big-endian.
 */
#include "common/transport/payloads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_util.hpp"

namespace corvane::transport {
namespace CORVANE_TEST_FILE_ID {

using test::hex;
using test::unhex;

TEST(Payloads, HandshakeShortAndExtendedForms) {
  HandshakeBody b;
  b.jitter_buffer_ms = 250;
  b.session_id = 0x1122334455667788ull;
  b.session_timeout_s = 30;
  b.mac = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
  b.min_jitter_buffer_ms = 80;
  const auto short_form = encode_handshake(b);
  ASSERT_EQ(short_form.size(), HANDSHAKE_SHORT_LEN);
  // Reads as a leading 01, jitter buffer fa000000 (250), the session id in eight bytes, timeout
  // 1e00 (30), the MAC in its written order, and minimum jitter buffer 50000000 (80): 1 + 4 + 8 +
  // 2 + 6 + 4 = 25 bytes.
  EXPECT_EQ(hex(short_form), "01fa00000088776655443322111e000242ac11000250000000");

  // Any one of the three extension fields switches to the 47-byte form.
  for (int which = 0; which < 3; ++which) {
    // A fresh copy each round, so that just one extension field is set and must cause the switch
    // by itself.
    HandshakeBody e = b;
    if (which == 0) e.id_assign = true;
    if (which == 1) e.stream_label_hash = 0xDEADBEEF;
    if (which == 2) {
      e.device_auth = true;
      e.device_id.fill(0x5A);
    }
    const auto long_form = encode_handshake(e);
    ASSERT_EQ(long_form.size(), HANDSHAKE_EXT_LEN) << which;
    EXPECT_EQ(long_form[25], 1) << "extension version";
    // Byte 26 holds flag bits: 1 for id_assign, 2 for device_auth. A label hash sets neither; it
    // is carried in bytes 43 to 46, behind the 16-byte device id at 27.
    EXPECT_EQ(long_form[26], which == 0 ? 1 : which == 2 ? 2 : 0);
    EXPECT_EQ(long_form[27], which == 2 ? 0x5A : 0x00);
    EXPECT_EQ(hex(std::span(long_form).subspan(43)), which == 1 ? "efbeadde" : "00000000");
  }
}

TEST(Payloads, DeviceIdIsSentOnlyWithDeviceAuth) {
  HandshakeBody b;
  // Forces the extended form; the short one ends at byte 25 and has no device id field to look at.
  b.id_assign = true;
  b.device_id.fill(0x77);  // present in memory, but the handshake is not signed with it
  const auto wire = encode_handshake(b);
  EXPECT_EQ(hex(std::span(wire).subspan(27, 16)), std::string(32, '0'));
}

TEST(Payloads, MacTextTable) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Six groups of one or two hex digits are needed, so 0:d reads as 000d, while 002 is refused for
  // its length although its value would fit. An empty group and a trailing colon are refused as
  // well.
  const Case cases[] = {
      {"02:42:ac:11:00:02", "0242ac110002"},
      {"02:42:AC:11:00:0D", "0242ac11000d"},
      {"2:42:ac:11:0:d", "0242ac11000d"},
      {"", "000000000000"},
      {"02-42-ac-11-00-02", std::nullopt},
      {"02:42:ac:11:00", std::nullopt},
      {"02:42:ac:11:00:02:03", std::nullopt},
      {"02:42:ac:11:00:zz", std::nullopt},
      {"02:42:ac:11:00:002", std::nullopt},
      {"02:42:ac:11::02", std::nullopt},
      {"02:42:ac:11:00:02:", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_mac_text(c.text);
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(hex(*m), *c.want) << c.text;
    }
  }
  // Formatting pads each byte to two lowercase digits, so a MAC typed as 2:42:ac:11:0:d does not
  // come back as typed.
  EXPECT_EQ(format_mac({0x02, 0x42, 0xAC, 0x11, 0x00, 0x0D}), "02:42:ac:11:00:0d");
}

TEST(Payloads, StreamLabelHashMatchesIndependentReference) {
  // The expected values come from a data file, so a change to the normalization or the hash fails
  // here even if both sides of a connection would still agree.
  const auto j = nlohmann::json::parse(test::read_test_data("key_vectors.json"));
  for (const auto& c : j.at("stream_labels")) {
    const std::string label = c.at("label");
    EXPECT_EQ(normalize_stream_label(label), c.at("normalized").get<std::string>()) << label;
    EXPECT_EQ(stream_label_hash(label), c.at("hash").get<uint32_t>()) << label;
  }
  EXPECT_EQ(stream_label_hash("Studio-A camera 1"), stream_label_hash("studio-acamera1"));
  // Nothing is left of this label after normalization. Its hash of 0 equals the field's unset
  // value, so such a label does not switch the handshake to the extended form.
  EXPECT_EQ(stream_label_hash(" .,;!? "), 0u);
  // The labels first differ at character 33, which no longer counts, so long labels with the same
  // beginning share a hash.
  EXPECT_EQ(stream_label_hash(std::string(32, 'a') + "b"), stream_label_hash(std::string(32, 'a') + "c"));
}

TEST(Payloads, ControlRepliesRoundTrip) {
  Nonce n;
  for (int i = 0; i < 16; ++i) n[i] = uint8_t(0xA0 + i);
  const auto ch = encode_handshake_challenge(n);
  EXPECT_EQ(ch.size(), 17u);
  // One kind byte plus the 16-byte nonce. The other handshake replies also start with their kind:
  // 5 for auth, 2 for ack, 6 for reject.
  EXPECT_EQ(ch[0], 4);
  EXPECT_EQ(*decode_handshake_challenge(ch), n);

  HandshakeAuth a{n, {}};
  a.tag.fill(0x3C);
  const auto aw = encode_handshake_auth(a);
  EXPECT_EQ(aw.size(), 49u);
  EXPECT_EQ(aw[0], 5);
  EXPECT_EQ(decode_handshake_auth(aw)->tag, a.tag);

  const auto ack = encode_handshake_ack({1, 17, ACK_FLAG_ID_CHANGED | ACK_FLAG_CONTROL_PLANE_AVAILABLE, 9000});
  // Kind 02, then 01, sender 11 (17), flags 03 with both bits set, and port 28230000 (9000).
  EXPECT_EQ(hex(ack), "0201110328230000");
  auto ad = decode_handshake_ack(ack);
  EXPECT_EQ(ad->sender_id, 17);
  EXPECT_EQ(ad->control_plane_port, 9000);

  EXPECT_EQ(hex(encode_handshake_reject({3, 0})), "06030000");
  EXPECT_EQ(decode_handshake_reject(unhex("06070000"))->reason, 7);
  EXPECT_EQ(hex(encode_session_end()), "03");

  EXPECT_EQ(*decode_rtt_ack(encode_rtt_ack(0x0102030405060708ull)), 0x0102030405060708ull);
  const auto ts = decode_time_sync_ack(encode_time_sync_ack({1, 2, 3}));
  EXPECT_EQ(ts->t1, 1u);
  EXPECT_EQ(ts->t3, 3u);
}

TEST(Payloads, ShortServerPayloadsAreTooShort) {
  // The zero first byte is not a valid control kind, so the handshake decoders must report the
  // length before they object to the kind. Each cut below is one byte short of the fixed part.
  const std::vector<uint8_t> b(100, 0);
  auto cut = [&](size_t n) { return std::span<const uint8_t>(b).first(n); };
  EXPECT_EQ(decode_congestion_state(cut(26)).error(), PacketError::too_short(27, 26));
  EXPECT_EQ(decode_feedback(cut(56)).error(), PacketError::too_short(57, 56));
  EXPECT_EQ(decode_handshake_ack(cut(7)).error(), PacketError::too_short(8, 7));
  EXPECT_EQ(decode_handshake_reject(cut(3)).error(), PacketError::too_short(4, 3));
  EXPECT_EQ(decode_handshake_challenge(cut(16)).error(), PacketError::too_short(17, 16));
  EXPECT_EQ(decode_handshake_auth(cut(48)).error(), PacketError::too_short(49, 48));
  EXPECT_EQ(decode_rtt_ack(cut(7)).error(), PacketError::too_short(8, 7));
  EXPECT_EQ(decode_time_sync_ack(cut(23)).error(), PacketError::too_short(24, 23));
  EXPECT_EQ(decode_nack(cut(1)).error(), PacketError::too_short(2, 1));
}

TEST(Payloads, FeedbackByteExact) {
  Feedback f;
  f.highest_seq = 0x01020304;
  f.received = 100;
  f.jitter_us = 1500;
  f.lost = 3;
  f.fec_recovered = 2;
  f.fec_recovery_ratio = 0.5f;
  f.marked_packets = 7;
  f.jitter_buffer_pct = 42;
  f.mean_owd_us = 25000;
  f.delivered = 1;
  f.duplicates = 2;
  f.late = 3;
  f.ranges = {{0xFFFFFFFE, 3, 1}, {1, 2, 0}};
  const auto w = encode_feedback(f);
  // The fixed part is 57 bytes and ends with the two-byte range count at 55. Each range adds 4 + 2
  // + 1 = 7 bytes.
  ASSERT_EQ(w.size(), 57u + 14u);
  EXPECT_EQ(hex(w),
            "04030201" "64000000" "dc050000" "03000000" "02000000" "0000003f" "0700" "2a" "a8610000"
            "0100000000000000" "0200000000000000" "0300000000000000" "0200"
            "feffffff030001" "01000000020000");
  auto d = decode_feedback(w);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->highest_seq, f.highest_seq);
  EXPECT_EQ(d->fec_recovery_ratio, 0.5f);
  EXPECT_EQ(d->mean_owd_us, 25000u);
  EXPECT_EQ(d->late, 3u);
  EXPECT_EQ(d->ranges, f.ranges);
}

TEST(Payloads, FeedbackWithLyingRangeCountReadsOnlyWhatIsThere) {
  Feedback f;
  f.ranges = {{5, 1, 0}};
  auto w = encode_feedback(f);
  w[55] = 0xFF;
  w[56] = 0xFF;  // claims 65535 ranges
  auto d = decode_feedback(w);
  ASSERT_TRUE(d);
  // The count is an upper limit here: the decoder keeps the one whole range present and reports no
  // error. decode_nack is stricter and refuses a list shorter than its count.
  EXPECT_EQ(d->ranges.size(), 1u);
}

TEST(Payloads, NackByteExactAndTruncation) {
  const NackRange r[] = {{0xFFFFFFFF, 2}, {10, 65535}};
  const auto w = encode_nack(r);
  EXPECT_EQ(hex(w), "0200" "ffffffff0200" "0a000000ffff");
  EXPECT_EQ(*decode_nack(w), std::vector<NackRange>(std::begin(r), std::end(r)));
  // Two ranges need 2 + 2 × 6 = 14 bytes. With 13, the whole nack is refused rather than cut down
  // to its first range.
  EXPECT_EQ(decode_nack(std::span(w).first(13)).error(), PacketError::too_short(14, 13));
  // Appended behind what a kept buffer holds (a reply's header): the same bytes.
  std::vector<uint8_t> kept{0xAA, 0xBB};
  append_nack(kept, r);
  EXPECT_EQ(hex(kept), "aabb" + hex(w));
  kept.resize(1);
  // An empty list still writes its two-byte count of zero, so the result remains a complete nack
  // body.
  append_nack(kept, {});
  EXPECT_EQ(hex(kept), "aa0000");
}

TEST(Payloads, CongestionStateByteExact) {
  CongestionStatePayload c{2, 80, 1, 45000, 20000, 1.5f, 2.25f, 0.75f, 9000};
  const auto w = encode_congestion_state(c);
  // Three single bytes, two 32-bit integers, three floats as their IEEE 754 bits (1.5 is 3fc00000,
  // sent as 0000c03f) and a last integer: 3 + 8 + 12 + 4 = 27 bytes.
  EXPECT_EQ(hex(w), "025001" "c8af0000" "204e0000" "0000c03f" "00001040" "0000403f" "28230000");
  auto d = decode_congestion_state(w);
  EXPECT_EQ(d->latency_ratio, 2.25f);
  EXPECT_EQ(d->spread_us, 9000u);
}

TEST(Payloads, FecSwV2Layout) {
  std::vector<uint8_t> symbol(TX_PAYLOAD_BYTES, 0xEE);
  const uint32_t sources[] = {4294967295u, 0u, 1u};
  const auto w = encode_fec_sw_v2(12, 0xCAFEBABE, sources, symbol);
  // Repair index (4), source count (1) and seed (4) make 9 bytes; three sources of 4 bytes follow,
  // then the symbol, which has no length field and runs to the end.
  ASSERT_EQ(w.size(), 9u + 12u + 1104u);
  EXPECT_EQ(hex(std::span(w).first(21)), "0c000000" "03" "bebafeca" "ffffffff" "00000000" "01000000");
  auto d = decode_fec_sw_v2(Bytes(w));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->repair_index, 12u);
  EXPECT_EQ(d->seed, 0xCAFEBABEu);
  EXPECT_EQ(d->sources, std::vector<uint32_t>(std::begin(sources), std::end(sources)));
  EXPECT_EQ(d->symbol.size(), 1104u);
  // A list longer than the datagram is refused, not read past the end.
  EXPECT_EQ(decode_fec_sw_v2(Bytes(std::vector<uint8_t>(w.begin(), w.begin() + 20))).error(),
            PacketError::too_short(21, 20));
}

TEST(Payloads, FecRepairLayout) {
  const RaptorqOti oti{.transfer_length = 0x0102030405, .symbol_size = 1104, .source_blocks = 1,
                       .sub_blocks = 1, .alignment = 8};
  std::vector<uint8_t> symbol(TX_PAYLOAD_BYTES, 0x77);
  const auto w = encode_fec_repair(7, 32, oti, 0, 0x0A0B0C, symbol);
  ASSERT_EQ(w.size(), 24u + 1104u);
  // Block id, source count and OTI length take 8 bytes, the OTI 12 and the payload ID 4, hence 24.
  // The byte order changes inside: source count 32 is 2000, but symbol size 1104 is 0450.
  EXPECT_EQ(hex(std::span(w).first(24)),
            "07000000" "2000" "0c00" "0102030405" "00" "0450" "01" "0001" "08" "00" "0a0b0c");
  auto d = decode_fec_repair(Bytes(w));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->block_id, 7u);
  EXPECT_EQ(d->source_count, 32u);
  EXPECT_EQ(d->oti, oti);
  EXPECT_EQ(d->esi, 0x0A0B0Cu);
  EXPECT_EQ(d->symbol.size(), 1104u);

  // A longer OTI moves the payload ID behind it; bytes 20.. of the OTI are skipped.
  std::vector<uint8_t> longer(w.begin(), w.begin() + 29);
  // Sets the OTI length to 16, so the OTI covers bytes 8 to 23. Of the nine tail bytes written at
  // 20, four are skipped, the payload ID (3, then 0 0 9) sits at 24, and 0x55 at 28 is the whole
  // symbol.
  longer[6] = 16;
  const uint8_t tail[9] = {0xEE, 0xEE, 0xEE, 0xEE, 3, 0, 0, 9, 0x55};
  std::copy(std::begin(tail), std::end(tail), longer.begin() + 20);
  auto l = decode_fec_repair(Bytes(longer));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->sbn, 3);
  EXPECT_EQ(l->esi, 9u);
  EXPECT_EQ(l->symbol.size(), 1u);

  // Short payloads and OTI lengths below 12 are refused without reading past the end.
  EXPECT_EQ(decode_fec_repair(Bytes(std::vector<uint8_t>(w.begin(), w.begin() + 7))).error(),
            PacketError::too_short(24, 7));
  auto eleven = std::vector<uint8_t>(w.begin(), w.end());
  eleven[6] = 11;
  // The numbers here are OTI lengths, 12 needed and 11 given, not the size of the payload, which
  // is long enough.
  EXPECT_EQ(decode_fec_repair(Bytes(eleven)).error(), PacketError::too_short(12, 11));
  EXPECT_EQ(decode_fec_repair(Bytes(std::vector<uint8_t>(w.begin(), w.begin() + 23))).error(),
            PacketError::too_short(24, 23));
}

TEST(Payloads, PathCounterPrefix) {
  const auto w = prefix_path_seq(0xBEEF, std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(hex(w), "efbe010203");
  auto v = split_path_seq(Bytes(w), FLAG_PATH_SEQ);
  EXPECT_EQ(v.path_seq, 0xBEEF);
  EXPECT_EQ(v.chunk.size(), 3u);
  // A one-byte payload keeps its byte as the chunk.
  auto one = split_path_seq(Bytes(std::vector<uint8_t>{9}), FLAG_PATH_SEQ);
  // The flag is set, but one byte cannot hold the two-byte counter, so path_seq stays empty
  // instead of the call failing.
  EXPECT_FALSE(one.path_seq);
  EXPECT_EQ(one.chunk.size(), 1u);
  // The flag alone decides: the same bytes without it yield no counter, so sender and receiver
  // must agree through the packet's flags.
  EXPECT_FALSE(split_path_seq(Bytes(w), 0).path_seq);
}

}  // namespace
}  // namespace corvane::transport
