// Block FEC encoder: block boundaries, repair counts, the source layout (length-prefixed
// chunks) and the repair packets, which the RaptorQ decoder turns back into the chunks.
#include "common/fec/block_encoder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/byte_io.hpp"
#include "common/fec_rq/object.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::fec {
namespace CORVANE_TEST_FILE_ID {

// Feeds chunks of known bytes to the block encoder and checks when a block closes, which number it
// gets and what its repair packets hold. A push returns nothing until the block is full, then the
// closed block; encode_block closes a partial one early. The last test plays the receiver: it
// gives the decoder one source symbol and two repairs and compares the result with the chunks
// pushed.
std::vector<uint8_t> chunk(size_t len, uint8_t fill) {
  std::vector<uint8_t> c(len);
  for (size_t i = 0; i < len; ++i) c[i] = uint8_t(fill + i * 7);
  return c;
}

TEST(FecBlockEncoder, RepairCounts) {
  struct Case {
    size_t n;
    uint8_t pct;
    uint32_t r;
  };
  // The share is rounded up: 25 % of 7 is 1.75 and gives 2, and 255 % of 255 is 650.25 and gives
  // 651. Zero on either side gives no repair.
  for (const Case& c : {Case{8, 25, 2}, Case{7, 25, 2}, Case{1, 1, 1}, Case{8, 0, 0}, Case{0, 50, 0},
                        Case{255, 255, 651}}) {
    EXPECT_EQ(repair_count(c.n, c.pct), c.r) << c.n << " at " << int(c.pct);
  }
}

TEST(FecBlockEncoder, BlocksCloseAtTheirSizeAndIdentifiersAdvance) {
  BlockEncoder none(4, 0);
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(none.push(chunk(10, 1)));
    const auto out = none.push(chunk(10, 1));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->packets.empty());
    EXPECT_EQ(out->source_count, 4u);
    EXPECT_EQ(out->block_id, uint32_t(b));
  }
  // Sizes 0 and 1: every chunk is a block; a partial block is flushed with the next id.
  for (uint32_t size : {0u, 1u}) {
    BlockEncoder one(size, 100);
    const auto out = one.push(chunk(1, 9));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->packets.size(), 1u);
    EXPECT_EQ(out->source_count, 1u);
  }
  BlockEncoder eight(8, 50);
  eight.set_next_block_id(4294967295u);
  eight.push(chunk(5, 1));
  eight.push(chunk(6, 2));
  const auto flushed = encode_block(eight);
  EXPECT_EQ(flushed.source_count, 2u);
  EXPECT_EQ(flushed.block_id, 4294967295u);
  // Counted from the 2 chunks present, not the block size of 8: 50 % of 2 is 1.
  EXPECT_EQ(flushed.packets.size(), 1u);
  EXPECT_EQ(eight.pending(), 0u);
  EXPECT_EQ(encode_block(eight).block_id, 0u);  // wraps; an empty block has no repair
}

TEST(FecBlockEncoder, RepairsCarryThePayloadIdAndRebuildTheChunks) {
  BlockEncoder enc(3, 100);
  const std::vector<std::vector<uint8_t>> chunks = {chunk(100, 1), chunk(kMaxBlockChunk, 2), chunk(500, 3)};
  enc.push(chunks[0]);
  enc.push(chunks[1]);
  const auto out = enc.push(chunks[2]);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->packets.size(), 3u);
  // The transfer length counts whole symbols, 3 * 1104 = 3312 bytes, although the chunks are
  // shorter.
  EXPECT_EQ(out->oti, (fec_rq::Oti{3 * 1104, 1104, 1, 1, 8}));
  for (uint32_t i = 0; i < 3; ++i) {
    const auto id = fec_rq::read_payload_id(out->packets[i]);
    EXPECT_EQ(id->sbn, 0);
    // Sources hold ESI 0 to 2, so repairs start at 3.
    EXPECT_EQ(id->esi, 3 + i);
    EXPECT_EQ(out->packets[i].size(), 4u + 1104);
    const transport::RaptorqOti oti{out->oti.transfer_length, 1104, 1, 1, 8};
    EXPECT_EQ(transport::encode_fec_repair(out->block_id, 3, oti, id->sbn, id->esi,
                                           std::span(out->packets[i]).subspan(4))
                  .size(),
              1128u);
  }
  // Lose chunks 0 and 2: the sources left and two repairs rebuild them at their lengths.
  fec_rq::ObjectDecoder dec(out->oti);
  std::vector<uint8_t> source(4 + 1104, 0);
  fec_rq::write_payload_id({0, 1}, source.data());
  // The symbol must match the encoder's layout byte for byte: a two-byte length, then the chunk.
  // After the 4-byte payload id, the chunk therefore starts at offset 6.
  store_le16(&source[4], uint16_t(chunks[1].size()));
  std::copy(chunks[1].begin(), chunks[1].end(), source.begin() + 6);
  EXPECT_FALSE(dec.add(source));
  EXPECT_FALSE(dec.add(out->packets[0]));
  // The third symbol reaches K = 3, the least that can decode. With no symbol to spare, success
  // depends on which ESIs are used, here 1, 3 and 5.
  ASSERT_TRUE(dec.add(out->packets[2]));
  const auto data = dec.data();
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* sym = data.data() + i * 1104;
    ASSERT_EQ(load_le16(sym), chunks[i].size());
    EXPECT_TRUE(std::equal(chunks[i].begin(), chunks[i].end(), sym + 2)) << i;
  }
}

}  // namespace
}  // namespace corvane::fec
