// RaptorQ block repair state: the Fec payload checks (all before any decoder exists), the
// block table, decoding and cutting a block into its chunks, and trimming.
#include "server/stream/fec_rq_repair.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/byte_io.hpp"
#include "common/fec/block_encoder.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::receiver::fec {
namespace CORVANE_TEST_FILE_ID {

// A Fec payload: block_id, K, OTI length, the OTI (padded to oti_len), payload ID, symbol.
std::vector<uint8_t> payload(uint32_t block_id, uint16_t k, const fec_rq::Oti& oti, uint8_t sbn, uint32_t esi,
                             size_t symbol_len = 1104, uint16_t oti_len = 12) {
  std::vector<uint8_t> p(8);
  store_le32(&p[0], block_id);
  store_le16(&p[4], k);
  store_le16(&p[6], oti_len);
  const auto o = fec_rq::serialize(oti);
  p.insert(p.end(), o.begin(), o.end());
  p.resize(8 + oti_len, 0xee);
  p.push_back(sbn);
  p.push_back(uint8_t(esi >> 16));
  p.push_back(uint8_t(esi >> 8));
  p.push_back(uint8_t(esi));
  p.resize(p.size() + symbol_len, 0);
  return p;
}

const fec_rq::Oti kOti4{4 * 1104, 1104, 1, 1, 8};

TEST(FecRqRepairParse, ChecksEveryFieldBeforeAnyDecoder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    FecParseStatus want;
  };
  auto with = [](auto f) {
    fec_rq::Oti o = kOti4;
    f(o);
    return payload(1, 4, o, 0, 4);
  };
  const auto first = [](size_t n) {
    auto p = payload(1, 4, kOti4, 0, 4);
    p.resize(n);
    return p;
  };
  std::vector<uint8_t> oti11 = payload(1, 4, kOti4, 0, 4);
  store_le16(&oti11[6], 11);
  const Case cases[] = {
      {"well formed", payload(1, 4, kOti4, 0, 4), FecParseStatus::Ok},
      {"7 bytes", std::vector<uint8_t>(7, 0), FecParseStatus::Ignored},
      {"OTI length 11", oti11, FecParseStatus::Ignored},
      {"shorter than its OTI", first(19), FecParseStatus::Ignored},
      {"no payload ID", first(22), FecParseStatus::Malformed},
      {"T 1316", with([](auto& o) { o.symbol_size = 1316; }), FecParseStatus::Malformed},
      {"T 0", with([](auto& o) { o.symbol_size = 0; }), FecParseStatus::Malformed},
      {"Z 0", with([](auto& o) { o.source_blocks = 0; }), FecParseStatus::Malformed},
      {"SBN equal to Z", payload(1, 4, kOti4, 1, 4), FecParseStatus::Malformed},
      {"Z 2", with([](auto& o) { o.source_blocks = 2; }), FecParseStatus::Malformed},
      {"N 0", with([](auto& o) { o.sub_blocks = 0; }), FecParseStatus::Malformed},
      {"Al 0", with([](auto& o) { o.alignment = 0; }), FecParseStatus::Malformed},
      {"T not a multiple of Al", with([](auto& o) { o.alignment = 5; }), FecParseStatus::Malformed},
      {"F beyond K symbols", with([](auto& o) { o.transfer_length = 4 * 1104 + 1; }), FecParseStatus::Malformed},
      {"F within K - 1 symbols", with([](auto& o) { o.transfer_length = 3 * 1104; }), FecParseStatus::Malformed},
      {"F one byte into the last symbol", with([](auto& o) { o.transfer_length = 3 * 1104 + 1; }),
       FecParseStatus::Ok},
      {"K 0", payload(1, 0, kOti4, 0, 4), FecParseStatus::Malformed},
      {"K above the limit", payload(1, kMaxRqSourceCount + 1, {uint64_t(kMaxRqSourceCount + 1) * 1104, 1104, 1, 1, 8},
                                    0, 5000),
       FecParseStatus::Malformed},
      {"F of 40 bits for a huge block", payload(1, 65535, {65535ull * 1104, 1104, 1, 1, 8}, 0, 70000),
       FecParseStatus::Malformed},
      {"a short symbol", payload(1, 4, kOti4, 0, 4, 1000), FecParseStatus::Malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_fec_payload(c.bytes, kRqSymbolSize).status, c.want) << c.what;

  // OTI length 16: the payload ID starts at 24 and bytes 20..23 are skipped.
  const auto p16 = payload(7, 4, kOti4, 0, 5, 1104, 16);
  const FecParse r = parse_fec_payload(p16, kRqSymbolSize);
  ASSERT_EQ(r.status, FecParseStatus::Ok);
  EXPECT_EQ(r.payload.block_id, 7u);
  EXPECT_EQ(r.payload.source_count, 4u);
  EXPECT_EQ(r.payload.oti, kOti4);
  EXPECT_EQ(r.payload.encoding_packet.data(), p16.data() + 24);
  EXPECT_EQ(fec_rq::read_payload_id(r.payload.encoding_packet)->esi, 5u);
}

// The repairs of one block of chunks, from the client's block encoder.
corvane::fec::FecBlockOutput encode(const std::vector<std::vector<uint8_t>>& chunks, uint8_t pct) {
  corvane::fec::BlockEncoder enc(uint32_t(chunks.size()), pct);
  std::optional<corvane::fec::FecBlockOutput> out;
  for (const auto& c : chunks) out = enc.push(c);
  return *out;
}

TEST(FecRqRepairBlocks, DecodesOnceAndCutsTheBlockIntoItsChunks) {
  const std::vector<std::vector<uint8_t>> chunks = {std::vector<uint8_t>(188, 1), std::vector<uint8_t>(1102, 2),
                                                    std::vector<uint8_t>(0), std::vector<uint8_t>(376, 4)};
  const auto out = encode(chunks, 100);
  ASSERT_EQ(out.packets.size(), 4u);
  RqBlockSet set;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(register_block(set, 10, out.oti, 4));
    EXPECT_FALSE(decode_block(set, 10, out.packets[i]));
  }
  EXPECT_EQ(set.last_source_count, 4u);
  ASSERT_TRUE(register_block(set, 10, out.oti, 4));
  const auto got = decode_block(set, 10, out.packets[3]);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->corrupt);
  ASSERT_EQ(got->chunks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got->chunks[i], Bytes(chunks[i])) << i;
  // Late packets of a decoded block yield nothing.
  EXPECT_FALSE(decode_block(set, 10, out.packets[0]));
  EXPECT_TRUE(set.blocks.at(10).done);

  // Another OTI for a block that already has a decoder is refused, not mixed in.
  RqBlockSet mixed;
  register_block(mixed, 1, out.oti, 4);
  decode_block(mixed, 1, out.packets[0]);
  EXPECT_FALSE(register_block(mixed, 1, fec_rq::Oti{3 * 1104 + 1, 1104, 1, 1, 8}, 4));
  EXPECT_FALSE(register_block(mixed, 1, out.oti, 5));
  EXPECT_EQ(mixed.inconsistent, 2u);
  EXPECT_EQ(mixed.blocks.at(1).oti, out.oti);
}

TEST(FecRqRepairBlocks, ALastSymbolCutShortAndBadLengths) {
  // F = 3 * 1104 + 100 with K 4: four chunks, the last from a 100-byte piece.
  std::vector<uint8_t> data(3 * 1104 + 100, 0);
  for (size_t i = 0; i < 4; ++i) store_le16(&data[i * 1104], uint16_t(i == 3 ? 98 : 1102));
  const fec_rq::Oti oti{data.size(), 1104, 1, 1, 8};
  fec_rq::ObjectEncoder enc(oti, data);
  RqBlockSet set;
  std::optional<DecodedBlock> got;
  for (uint32_t esi = 4; esi < 8 && !got; ++esi) {
    register_block(set, 0, oti, 4);
    got = decode_block(set, 0, enc.packet(0, esi));
  }
  ASSERT_TRUE(got);
  ASSERT_EQ(got->chunks.size(), 4u);
  EXPECT_EQ(got->chunks[3].size(), 98u);
  EXPECT_EQ(got->chunks[0].size(), 1102u);

  // A length beyond its symbol: the block is corrupt and yields nothing.
  store_le16(&data[1104], 1103);
  fec_rq::ObjectEncoder bad(oti, data);
  RqBlockSet set2;
  got.reset();
  for (uint32_t esi = 4; esi < 8 && !got; ++esi) {
    register_block(set2, 0, oti, 4);
    got = decode_block(set2, 0, bad.packet(0, esi));
  }
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->corrupt);
  EXPECT_TRUE(got->chunks.empty());
}

TEST(FecRqRepairBlocks, TableIsBoundedAndTrimmedBehindDelivery) {
  RqBlockSet set;
  for (uint32_t b = 0; b < kMaxRqBlocks + 10; ++b) ASSERT_TRUE(register_block(set, b, kOti4, 4));
  EXPECT_EQ(set.blocks.size(), kMaxRqBlocks);
  EXPECT_EQ(set.evicted, 10u);
  EXPECT_FALSE(set.blocks.count(0));
  EXPECT_TRUE(set.blocks.count(10));
  // Delivery at 4 * 100: blocks below 100 go.
  trim_blocks(set, 400);
  EXPECT_EQ(set.blocks.begin()->first, 100u);
  RqBlockSet empty;
  register_block(empty, 3, kOti4, 0);
  trim_blocks(empty, 1000);  // no K seen yet: nothing is trimmed
  EXPECT_EQ(empty.blocks.size(), 1u);
}

TEST(FecRqRepairBlocks, TrimAcrossTheWrapKeepsTheBlocksAhead) {
  const struct {
    uint16_t k;
    uint32_t next_seq;
    std::vector<uint32_t> blocks, kept;
  } cases[] = {
      // Delivery just before the wrap: blocks numbered past it are ahead.
      {1, 0xFFFFFFF0u, {0xFFFFFFE0u, 0xFFFFFFF0u, 0xFFFFFFF8u, 2}, {2, 0xFFFFFFF0u, 0xFFFFFFF8u}},
      // Delivery just after it: blocks numbered before it are behind.
      {1, 5, {0xFFFFFFF0u, 3, 5, 7}, {5, 7}},
      {4, 12, {0xFFFFFFFEu, 2, 3, 4}, {3, 4}},
      // K 4: b * 4 wraps every 2^30 blocks; block 2^30 holds 0..3, like block 0.
      {4, 4, {0x3FFFFFFFu, 0x40000000u, 0x40000001u, 0x40000002u}, {0x40000001u, 0x40000002u}},
      {4, 0xFFFFFFFCu, {0x3FFFFFFEu, 0x3FFFFFFFu, 0x40000000u}, {0x3FFFFFFFu, 0x40000000u}},
      {4, 4, {0xFFFFFFFFu, 0, 1}, {1}},
      // K 10 does not divide 2^32: block 429496729 holds 4294967290..4294967295 and 0..3,
      // block 429496730 holds 4..13.
      {10, 2, {429496728u, 429496729u, 429496730u}, {429496729u, 429496730u}},
      {10, 8, {429496729u, 429496730u, 429496731u}, {429496730u, 429496731u}},
      // K 100: block 42949672 holds 4294967200..4294967295 and 0..3, block 42949673 4..103.
      {100, 50, {42949671u, 42949672u, 42949673u, 42949674u}, {42949673u, 42949674u}},
  };
  for (const auto& c : cases) {
    RqBlockSet set;
    // The OTI does not enter the trim; only the block's K does.
    for (uint32_t b : c.blocks) ASSERT_TRUE(register_block(set, b, kOti4, c.k));
    trim_blocks(set, c.next_seq);
    std::vector<uint32_t> kept;
    for (const auto& [b, block] : set.blocks) kept.push_back(b);
    EXPECT_EQ(kept, c.kept) << "K " << c.k << ", delivery at " << c.next_seq;
  }
}

}  // namespace
}  // namespace corvane::receiver::fec
