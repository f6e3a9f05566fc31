#include "common/fec_rq/params.hpp"

#include <algorithm>
#include <array>

#include "common/fec_rq/tables.hpp"

namespace corvane::fec_rq {
namespace {

bool is_prime(uint32_t n) noexcept {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// The degree distribution's cumulative thresholds f[0..30] (out of 2^20).
constexpr std::array<uint32_t, 31> kDegreeThresholds = {
    0,      5243,   529531, 704294, 791675, 844104,  879057,  904023,  922747,  937311, 948962,
    958494, 966438, 973160, 978921, 983914, 988283,  992138,  995565,  998631,  1001391, 1003887,
    1006157, 1008229, 1010129, 1011876, 1013490, 1014983, 1016370, 1017662, 1048576};

}  // namespace

std::optional<BlockParams> block_params(uint32_t k) noexcept {
  if (k == 0 || k > kMaxSourceSymbols) return std::nullopt;
  const auto* end = tables::kSystematic + tables::kSystematicRows;
  const auto* row = std::lower_bound(tables::kSystematic, end, k,
                                     [](const tables::SystematicRow& r, uint32_t v) { return r.k_prime < v; });
  BlockParams p;
  p.k_prime = row->k_prime;
  p.j = row->j;
  p.s = row->s;
  p.h = row->h;
  p.w = row->w;
  p.l = p.k_prime + p.s + p.h;
  p.p = p.l - p.w;
  p.p1 = p.p;
  while (!is_prime(p.p1)) ++p.p1;
  p.b = p.w - p.s;
  return p;
}

uint32_t rand(uint32_t y, uint32_t i, uint32_t m) noexcept {
  const uint32_t x0 = (y + i) & 0xff;
  const uint32_t x1 = ((y >> 8) + i) & 0xff;
  const uint32_t x2 = ((y >> 16) + i) & 0xff;
  const uint32_t x3 = ((y >> 24) + i) & 0xff;
  return (tables::kV[0][x0] ^ tables::kV[1][x1] ^ tables::kV[2][x2] ^ tables::kV[3][x3]) % m;
}

uint32_t degree(uint32_t v, uint32_t w) noexcept {
  uint32_t d = 1;
  while (d < 30 && v >= kDegreeThresholds[d]) ++d;
  return std::min(d, w - 2);
}

Tuple tuple(const BlockParams& p, uint32_t x) noexcept {
  uint32_t a_mul = 53591 + p.j * 997;
  if (a_mul % 2 == 0) ++a_mul;
  const uint32_t b_add = 10267 * (p.j + 1);
  const uint32_t y = b_add + x * a_mul;  // modulo 2^32
  const uint32_t v = rand(y, 0, 1u << 20);
  Tuple t{};
  t.d = degree(v, p.w);
  t.a = 1 + rand(y, 1, p.w - 1);
  t.b = rand(y, 2, p.w);
  t.d1 = t.d < 4 ? 2 + rand(x, 3, 2) : 2;
  t.a1 = 1 + rand(x, 4, p.p1 - 1);
  t.b1 = rand(x, 5, p.p1);
  return t;
}

}  // namespace corvane::fec_rq
