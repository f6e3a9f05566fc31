/*
 * Checks how an input datagram is planned into chunks: first the chunk size limit, then a table of
 * exact plans, then a sweep over chunk sizes and packet counts. The table fixes the boundaries
 * between the plan kinds, and the sweep checks rules that hold whatever the exact lengths are.
 */
#include "client/input/input_chunking.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::input_handler {
namespace CORVANE_TEST_FILE_ID {

// Expands a plan into its chunk lengths. Empty and Oversize plans must report a count of 0 to
// match the empty lists in the table.
std::vector<size_t> lengths(const ChunkPlan& p) {
  std::vector<size_t> out;
  for (size_t i = 0; i < p.count(); ++i) out.push_back(p.length_of(i));
  return out;
}

TEST(InputChunking, ChunkSizeFitsASymbolWithItsLengthPrefix) {
  EXPECT_EQ(input_chunk_size(1316), 1102u);
  EXPECT_EQ(input_chunk_size(1454), 1102u);
  // At 1102 the limit and the argument meet; smaller arguments come back unchanged.
  EXPECT_EQ(input_chunk_size(1102), 1102u);
  EXPECT_EQ(input_chunk_size(752), 752u);
  EXPECT_EQ(input_chunk_size(64), 64u);
}

TEST(InputChunking, DatagramPlans) {
  using K = ChunkPlan::Kind;
  struct Case {
    size_t n, chunk;
    K kind;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {0, 1102, K::Empty, {}},
      {1, 1102, K::Whole, {1}},
      {188, 1102, K::Whole, {188}},
      {1101, 1102, K::Whole, {1101}},
      {1102, 1102, K::Whole, {1102}},          // exactly the chunk size passes whole
      {1103, 1102, K::Oversize, {}},           // one byte over, not whole TS packets
      {1104, 1102, K::Oversize, {}},
      {1128, 1102, K::Split, {940, 188}},      // 6 TS packets
      {1316, 1102, K::Split, {940, 376}},      // 7 TS packets, the common encoder datagram
      {1317, 1102, K::Oversize, {}},
      {1880, 1102, K::Split, {940, 940}},
      {1316, 752, K::Split, {752, 564}},       // mtu 752: 4 TS packets per chunk
      {752, 752, K::Whole, {752}},
      {753, 752, K::Oversize, {}},
      {1316, 1316, K::Whole, {1316}},
      {376, 200, K::Split, {188, 188}},        // one TS packet per chunk
      {376, 187, K::Oversize, {}},             // no whole TS packet fits a chunk
      {188, 64, K::Oversize, {}},
      {65424, 1102, K::Split, {}},             // 348 TS packets: 69 full chunks + 3 packets
  };
  for (const Case& c : cases) {
    const ChunkPlan p = plan_datagram(c.n, c.chunk);
    EXPECT_EQ(p.kind, c.kind) << c.n << " bytes, chunk " << c.chunk;
    // This row's empty list is not the expected result: 70 lengths are too many to write out, so
    // the count and the last two chunks are checked, and the comparison below is skipped.
    if (c.n == 65424) {
      ASSERT_EQ(p.count(), 70u);
      EXPECT_EQ(p.length_of(68), 940u);
      EXPECT_EQ(p.length_of(69), 564u);
      continue;
    }
    EXPECT_EQ(lengths(p), c.chunks) << c.n << " bytes, chunk " << c.chunk;
  }
}

TEST(InputChunking, EverySplitCoversTheDatagramWithWholeTsPacketsWithinTheChunkSize) {
  for (size_t chunk : {64u, 188u, 200u, 752u, 1000u, 1102u}) {
    for (size_t packets = 1; packets <= 40; ++packets) {
      const size_t n = packets * kTsPacketBytes;
      const ChunkPlan p = plan_datagram(n, chunk);
      // A chunk of 64 cannot hold one TS packet, so even the smallest datagram here, 188 bytes, is
      // refused.
      if (chunk < kTsPacketBytes && n > chunk) {
        EXPECT_EQ(p.kind, ChunkPlan::Kind::Oversize);
        continue;
      }
      size_t sum = 0;
      for (size_t i = 0; i < p.count(); ++i) {
        const size_t len = p.length_of(i);
        // Rules out an empty last chunk when the packets divide evenly, as with 1880 bytes in two
        // chunks of 940.
        EXPECT_GE(len, 1u);
        EXPECT_LE(len, chunk);
        if (p.kind == ChunkPlan::Kind::Split) {
          EXPECT_EQ(len % kTsPacketBytes, 0u);
        }
        sum += len;
      }
      // Seven packets at chunk 200 give seven chunks of 188, which add up to 1316.
      EXPECT_EQ(sum, n) << "chunk " << chunk << ", " << packets << " TS packets";
    }
  }
}

}  // namespace
}  // namespace corvane::input_handler
