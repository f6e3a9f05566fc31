/*
 * Checks the sliding-window encoder and the coefficient generator beneath it in two ways: against
 * stored reference vectors and against rules worked out in the tests. The reference tests replay
 * seeds, generator states and pushes from one shared JSON document and compare the bytes that come
 * out. The others push numbered chunks into a WindowEncoder, which returns a repair only on some
 * pushes, and look at which sequence numbers that repair lists. Push order matters throughout,
 * since each push moves the window and the count towards the next repair.
 */
#include "common/fec_sw/encoder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "common/fec_sw/coefficients.hpp"
#include "common/fec_sw/gf256.hpp"
#include "tests/support/test_util.hpp"

namespace corvane::fec_sw {
namespace CORVANE_TEST_FILE_ID {

using test::hex;
using test::unhex;

// The function-local static is parsed on the first call and then shared by reference, so the tests
// must treat it as read-only.
const nlohmann::json& golden() {
  static const auto j = nlohmann::json::parse(test::read_test_data("fec_sw_vectors.json"));
  return j;
}

// The reference generator's chunk content.
std::vector<uint8_t> chunk(uint32_t seq, size_t len) {
  std::vector<uint8_t> c(len);
  // The sum is cut to its low 8 bits, so chunk 1 starts 32, 39, 46. The golden pushes store only a
  // sequence number and a length, so changing this formula breaks the comparison of repair
  // symbols.
  for (size_t i = 0; i < len; ++i) c[i] = uint8_t(seq * 31 + i * 7 + 1);
  return c;
}

// Fixed so that seeds repeat from run to run, and not all zero, because a xoshiro generator in the
// zero state outputs only zeros.
Xoshiro256pp::State fixed_state() { return {1, 2, 3, 4}; }

TEST(FecSwCoefficients, StreamsEqualTheReference) {
  size_t skipped = 0;
  for (const auto& s : golden()["streams"]) {
    const auto want = unhex(s["coefficients"].get<std::string>());
    EXPECT_EQ(hex(coefficients(s["seed"].get<uint32_t>(), want.size())), hex(want)) << "seed " << s["seed"];
    // Draws beyond the number of coefficients kept are the zero bytes that were rejected.
    skipped += s["draws"].get<size_t>() - want.size();
  }
  EXPECT_GT(skipped, 0u) << "the vectors must cover a skipped zero byte";

  for (const auto& x : golden()["xoshiro"]) {
    const auto state = unhex(x["state"].get<std::string>());
    auto rng = Xoshiro256pp::from_bytes(std::span<const uint8_t, 32>(state.data(), 32));
    // Each call advances the generator, so outputs are compared in stored order, zero-padded to 16
    // hex digits.
    for (const auto& o : x["outputs"]) EXPECT_EQ(fmt::format("{:016x}", rng.next()), o.get<std::string>());
  }
}

TEST(FecSwCoefficients, NeverZeroAndStablePerSeed) {
  for (uint32_t seed = 0; seed < 2000; ++seed) {
    // The multiplier is odd, so the product modulo 2^32 gives 2000 distinct seeds spread over the
    // range, seed 0 among them.
    const auto c = coefficients(seed * 2654435761u, 255);
    for (uint8_t v : c) ASSERT_NE(v, 0) << seed;
    ASSERT_EQ(c, coefficients(seed * 2654435761u, 255));
  }
}

TEST(FecSwEncoder, RepairsEqualTheReference) {
  const auto& e = golden()["encoder"];
  const auto state = unhex(e["state"].get<std::string>());
  WindowEncoder enc(e["window"].get<size_t>(), e["pct"].get<uint8_t>(),
                    Xoshiro256pp::from_bytes(std::span<const uint8_t, 32>(state.data(), 32)).state());
  std::vector<SwRepair> got;
  std::vector<uint32_t> after;
  for (const auto& p : e["pushes"]) {
    const auto seq = p[0].get<uint32_t>();
    if (auto r = enc.push(seq, chunk(seq, p[1].get<size_t>()))) {
      got.push_back(*r);
      after.push_back(seq);
    }
  }
  const auto& want = e["repairs"];
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(after[i], want[i]["after_seq"].get<uint32_t>());
    EXPECT_EQ(got[i].repair_index, want[i]["repair_index"].get<uint32_t>());
    EXPECT_EQ(got[i].seed, want[i]["seed"].get<uint32_t>());
    EXPECT_EQ(got[i].seqs, want[i]["seqs"].get<std::vector<uint32_t>>());
    EXPECT_EQ(hex(got[i].symbol), want[i]["symbol"].get<std::string>()) << "repair " << i;
  }
}

TEST(FecSwEncoder, RepairIntervalTable) {
  // The values fit 100 / pct rounded to nearest, but at least 1: 34 gives 2.94, so 3; 67 gives
  // 1.49, so 1; 255 gives 1. Zero stands apart and means no repairs.
  const std::pair<int, uint32_t> cases[] = {{0, 0},  {1, 100}, {10, 10}, {20, 5},  {25, 4}, {30, 3},
                                            {33, 3}, {34, 3},  {50, 2},  {66, 2},  {67, 1}, {100, 1}, {255, 1}};
  for (auto [pct, interval] : cases) EXPECT_EQ(WindowEncoder::repair_interval(uint8_t(pct)), interval) << pct;
}

TEST(FecSwEncoder, WindowSlidesAndRepairsCoverIt) {
  struct Case {
    size_t window;
    uint8_t pct;
    uint32_t pushes;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> repairs;  // after seq: covered seqs
  };
  // When the interval exceeds the window, some chunks go uncovered: window 3 at 10 % repairs after
  // push 10 and lists only 8, 9 and 10.
  const Case cases[] = {
      {4, 25, 8, {{4, {1, 2, 3, 4}}, {8, {5, 6, 7, 8}}}},
      {3, 10, 10, {{10, {8, 9, 10}}}},
      {1, 50, 4, {{2, {2}}, {4, {4}}}},
  };
  for (const auto& c : cases) {
    WindowEncoder enc(c.window, c.pct, fixed_state());
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> got;
    uint32_t index = 0;
    for (uint32_t s = 1; s <= c.pushes; ++s)
      if (auto r = enc.push(s, chunk(s, 100))) {
        EXPECT_EQ(r->repair_index, index++);
        EXPECT_EQ(r->symbol.size(), kSymbolSize);
        got.emplace_back(s, r->seqs);
      }
    EXPECT_EQ(got, c.repairs) << "window " << c.window << " at " << int(c.pct) << "%";
  }
}

TEST(FecSwEncoder, WindowSizeIsCappedSoARepairFitsOneDatagram) {
  // A configured 0 is raised to 1, and anything above 223 is cut to 223.
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {32, 32}, {223, 223}, {224, 223}, {300, 223}, {1000, 223}};
  for (auto [configured, effective] : cases) {
    WindowEncoder enc(configured, 100, fixed_state());
    EXPECT_EQ(enc.window_capacity(), effective);
    std::optional<SwRepair> last;
    // At 100 % each push yields a repair, so the last one kept follows push 399, long after even
    // the largest window has filled.
    for (uint32_t s = 0; s < 400; ++s) last = enc.push(s, chunk(s, 10));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->seqs.size(), effective);
    EXPECT_EQ(last->seqs.back(), 399u);
    // header + AEAD overhead + FecSwV2 fixed part + list + symbol within the receive buffer
    EXPECT_LE(18 + 24 + 9 + 4 * last->seqs.size() + kSymbolSize, transport::RECV_BUFFER_LEN);
  }
}

TEST(FecSwEncoder, ZeroPercentFillsTheWindowAndASwitchRepairsAtOnce) {
  WindowEncoder enc(4, 0, fixed_state());
  for (uint32_t s = 0; s < 7; ++s) EXPECT_FALSE(enc.push(s, chunk(s, 50)));
  EXPECT_EQ(enc.window_len(), 4u);
  EXPECT_EQ(enc.since_repair(), 7u);
  // 50 % means an interval of 2, and 7 pushes are already counted, so the next push is due at
  // once. The window has slid on meanwhile, hence 4 to 7.
  enc.set_redundancy_pct(50);
  const auto r = enc.push(7, chunk(7, 50));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seqs, (std::vector<uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(r->repair_index, 0u);
  EXPECT_EQ(enc.since_repair(), 0u);
}

// A repair is the sum of coefficient x framed symbol: the length prefix travels with each
// chunk, and a chunk reused from a longer one leaves no stale bytes behind.
TEST(FecSwEncoder, RepairIsTheCombinationOfFramedChunks) {
  WindowEncoder enc(2, 50, fixed_state());
  EXPECT_FALSE(enc.push(1, chunk(1, 1102)));
  EXPECT_TRUE(enc.push(2, chunk(2, 900)));
  EXPECT_FALSE(enc.push(3, chunk(3, 100)));  // evicts seq 1's long chunk into a buffer reused for 3
  const auto r = enc.push(4, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->seqs, (std::vector<uint32_t>{3, 4}));
  Symbol s3, s4;
  ASSERT_TRUE(frame_symbol(chunk(3, 100), s3));
  ASSERT_TRUE(frame_symbol({}, s4));
  // The seed and the list length are enough to regenerate the coefficients; c[i] belongs to
  // seqs[i].
  const auto c = coefficients(r->seed, 2);
  std::vector<uint8_t> want(kSymbolSize, 0);
  gf256::mul_add_scalar(c[0], s3.data(), want.data(), kSymbolSize);
  gf256::mul_add_scalar(c[1], s4.data(), want.data(), kSymbolSize);
  EXPECT_EQ(hex(r->symbol), hex(want));
}

TEST(FecSwEncoder, ChunkTooLongForASymbolIsLeftOut) {
  WindowEncoder enc(4, 100, fixed_state());
  // Even at 100 % this push returns nothing: the chunk is counted as oversize and stays out of the
  // window, so the next repair lists only 2.
  EXPECT_FALSE(enc.push(1, chunk(1, kMaxChunkLen + 1)));
  EXPECT_EQ(enc.window_len(), 0u);
  EXPECT_EQ(enc.oversize_chunks(), 1u);
  const auto r = enc.push(2, chunk(2, kMaxChunkLen));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seqs, std::vector<uint32_t>{2});
}

TEST(FecSwEncoder, SeedGeneratorsDifferPerEncoder) {
  // 100 % makes each push return a repair, which the dereferences below rely on.
  auto a = WindowEncoder::new_window(4, 100);
  auto b = WindowEncoder::new_window(4, 100);
  // Two paths must not draw the same seed sequence (a 1 in 2^64 coincidence at worst).
  const auto ra = a.push(1, chunk(1, 10)), rb = b.push(1, chunk(1, 10));
  const auto ra2 = a.push(2, chunk(2, 10)), rb2 = b.push(2, chunk(2, 10));
  EXPECT_FALSE(ra->seed == rb->seed && ra2->seed == rb2->seed);
}

}  // namespace
}  // namespace corvane::fec_sw
