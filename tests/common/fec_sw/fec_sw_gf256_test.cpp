/*
 * Checks GF(2^8) arithmetic in layers, each resting on the one before. A bitwise multiplier
 * written here vouches for the table-driven product, then for the scalar multiply-and-add kernel.
 * That kernel in turn gives the expected output for the dispatched kernel and the dot product.
 * Random inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include "common/fec_sw/gf256.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <vector>

#include "tests/support/test_util.hpp"

namespace corvane::fec_sw::gf256 {
namespace CORVANE_TEST_FILE_ID {

// Shift-and-add multiplication modulo 0x11b, independent of the tables under test.
uint8_t slow_mul(uint8_t a, uint8_t b) {
  // For 2 * 0x80, x doubles six times to 0x80, the seventh doubling gives 0x100, which reduces to
  // 0x1b, and the one set bit of b then adds that to p.
  unsigned x = a, p = 0;
  for (; b; b >>= 1) {
    if (b & 1) p ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11b;
  }
  return uint8_t(p);
}

TEST(Gf256, KnownProducts) {
  struct Case {
    uint8_t a, b, want;
  };
  const Case cases[] = {
      {0x57, 0x83, 0xc1}, {0x57, 0x13, 0xfe},  // the field's textbook examples
      {3, 3, 5},          {2, 0x80, 0x1b},     {0x42, 1, 0x42}, {0, 0x42, 0}, {0x42, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mul(c.a, c.b), c.want) << int(c.a) << " * " << int(c.b);
}

TEST(Gf256, TablesMatchTheReferenceAndTheFieldLaws) {
  const auto golden = nlohmann::json::parse(test::read_test_data("fec_sw_vectors.json"));
  const auto exp = test::unhex(golden["gf_exp"].get<std::string>());
  ASSERT_EQ(exp.size(), 255u);
  const Tables& t = tables();
  for (int i = 0; i < 255; ++i) EXPECT_EQ(t.exp[i], exp[i]) << i;
  // Exponent 255 reads 0 here, not the 1 that a full cycle of powers gives, so exponent sums need
  // reducing modulo 255 before a lookup.
  EXPECT_EQ(t.exp[255], 0);
  // Zero has no logarithm or inverse, so a starts at 1, while b still covers 0.
  for (int a = 1; a < 256; ++a) {
    EXPECT_EQ(t.exp[t.log[a]], a);
    EXPECT_EQ(mul(uint8_t(a), inv(uint8_t(a))), 1) << a;
    for (int b = 0; b < 256; ++b) ASSERT_EQ(mul(uint8_t(a), uint8_t(b)), slow_mul(uint8_t(a), uint8_t(b))) << a << "*" << b;
  }
}

// The vector kernels against the portable one: every coefficient, lengths around the vector
// widths, odd alignments, and no byte written outside the region.
TEST(Gf256, VectorKernelsAgreeWithThePortableOne) {
  std::mt19937 rng(7);
  const size_t lens[] = {0, 1, 31, 63, 64, 65, 100, 127, 1103, 1104, 1105, 4099};
  for (size_t len : lens) {
    // One byte lies before the dst region and 18 after it; comparing whole buffers below exposes a
    // stray write on either side.
    std::vector<uint8_t> src(len + 3), dst(len + 19), want;
    for (auto& b : src) b = uint8_t(rng());
    for (int c = 0; c < 256; ++c) {
      for (auto& b : dst) b = uint8_t(rng());
      want = dst;
      mul_add_scalar(uint8_t(c), src.data() + 3, want.data() + 1, len);
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(want[1 + i], dst[1 + i] ^ slow_mul(uint8_t(c), src[3 + i]));
      mul_add(uint8_t(c), src.data() + 3, dst.data() + 1, len);
      ASSERT_EQ(dst, want) << "c=" << c << " len=" << len;
    }
  }
}

TEST(Gf256, DotProductIsTheSumOfItsTerms) {
  std::mt19937 rng(11);
  for (size_t n : {0u, 1u, 2u, 7u, 255u, 300u}) {
    for (size_t len : {10u, 64u, 1104u}) {
      std::vector<std::vector<uint8_t>> data(n, std::vector<uint8_t>(len));
      std::vector<const uint8_t*> srcs;
      std::vector<uint8_t> coeffs;
      for (size_t k = 0; k < n; ++k) {
        for (auto& b : data[k]) b = uint8_t(rng());
        srcs.push_back(data[k].data());
        coeffs.push_back(k % 5 == 3 ? 0 : uint8_t(rng()));  // zero coefficients contribute nothing
      }
      // Filling got with 0xAB shows that dot_product overwrites its output rather than adding to
      // it; with n = 0 the result must be all zeros.
      std::vector<uint8_t> want(len, 0), got(len + 1, 0xAB);
      for (size_t k = 0; k < n; ++k) mul_add_scalar(coeffs[k], srcs[k], want.data(), len);
      dot_product(coeffs, srcs, got.data(), len);
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + long(len)), want) << "n=" << n << " len=" << len;
      EXPECT_EQ(got[len], 0xAB) << "wrote past the region";
    }
  }
}

TEST(Gf256, NibbleTableDecomposesEveryProduct) {
  for (int c = 0; c < 256; ++c) {
    const auto t = nibble_table(uint8_t(c));
    // For x = 0xB7 the low nibble picks entry 7 and the high nibble entry 16 + 11 = 27.
    for (int x = 0; x < 256; ++x) ASSERT_EQ(t[x & 15] ^ t[16 + (x >> 4)], mul(uint8_t(c), uint8_t(x)));
  }
}

}  // namespace
}  // namespace corvane::fec_sw::gf256
