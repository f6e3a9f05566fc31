#pragma once
// RaptorQ source-block parameters and the generators that build its constraint matrix:
// the systematic-index lookup (K' and its J, S, H, W), Rand, Deg and the encoding tuples.

#include <cstdint>
#include <optional>

namespace corvane::fec_rq {

// The largest number of source symbols in one source block.
inline constexpr uint32_t kMaxSourceSymbols = 56403;
// Encoding symbol identifiers are 24-bit.
inline constexpr uint32_t kMaxEsi = (1u << 24) - 1;

struct BlockParams {
  uint32_t k_prime = 0;  // K': the padded number of source symbols
  uint32_t j = 0;        // systematic index J(K')
  uint32_t s = 0;        // LDPC symbols
  uint32_t h = 0;        // HDPC symbols
  uint32_t w = 0;        // LT symbols
  uint32_t l = 0;        // intermediate symbols: K' + S + H
  uint32_t p = 0;        // permanently inactive symbols: L - W
  uint32_t p1 = 0;       // smallest prime >= P
  uint32_t b = 0;        // W - S
};

// Parameters of the smallest supported K' >= k; nothing when k is 0 or above kMaxSourceSymbols.
std::optional<BlockParams> block_params(uint32_t k) noexcept;

// Rand[y, i, m].
uint32_t rand(uint32_t y, uint32_t i, uint32_t m) noexcept;
// Deg[v] limited to W - 2.
uint32_t degree(uint32_t v, uint32_t w) noexcept;

struct Tuple {
  uint32_t d, a, b, d1, a1, b1;
};
// The encoding tuple of internal symbol id x.
Tuple tuple(const BlockParams& p, uint32_t x) noexcept;

// Calls f(column) for every intermediate symbol that the symbol of internal id x sums
// (LT part first, then the permanently inactive part), in RaptorQ's order.
template <class F>
void for_each_lt_column(const BlockParams& p, uint32_t x, F&& f) {
  const Tuple t = tuple(p, x);
  uint32_t b = t.b;
  f(b);
  for (uint32_t j = 1; j < t.d; ++j) {
    b = (b + t.a) % p.w;
    f(b);
  }
  uint32_t b1 = t.b1;
  while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
  f(p.w + b1);
  for (uint32_t j = 1; j < t.d1; ++j) {
    b1 = (b1 + t.a1) % p.p1;
    while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
    f(p.w + b1);
  }
}

}  // namespace corvane::fec_rq
