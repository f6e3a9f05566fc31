#include "common/fec_sw/gf256.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

namespace corvane::fec_sw::gf256 {
namespace {

// ISA-L's vector kernels need at least this many bytes (its AVX-512 variants process whole
// 64-byte lanes and mask the tail); shorter regions take the portable loop.
constexpr size_t kMinVectorLen = 64;
// Sources per dot-product call: a repair never combines more than 255, and the decoder's
// elimination never more than its 64 equations, so one stack table covers every real call.
constexpr size_t kMaxDotSources = 256;

Tables build_tables() noexcept {
  Tables t;
  uint8_t a = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = a;
    t.log[a] = uint8_t(i);
    const uint8_t xtime = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
    a = uint8_t(a ^ xtime);  // a * 3
  }
  t.exp[255] = 0;
  t.log[0] = 0;
  return t;
}

using ProductTable = std::array<std::array<uint8_t, 256>, 256>;

// 64 KiB of products for the portable kernel: one row per coefficient.
const ProductTable& product_table() noexcept {
  static const ProductTable table = [] {
    ProductTable p{};
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) p[a][b] = mul(uint8_t(a), uint8_t(b));
    return p;
  }();
  return table;
}

void xor_into(const uint8_t* src, uint8_t* dst, size_t len) noexcept {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&b, dst + i, 8);
    b ^= a;
    std::memcpy(dst + i, &b, 8);
  }
  for (; i < len; ++i) dst[i] ^= src[i];
}

}  // namespace

const Tables& tables() noexcept {
  static const Tables t = build_tables();
  return t;
}

uint8_t mul(uint8_t a, uint8_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return t.exp[(unsigned(t.log[a]) + unsigned(t.log[b])) % 255];
}

uint8_t inv(uint8_t c) noexcept {
  if (c == 0) return 0;
  const Tables& t = tables();
  return t.exp[(255 - unsigned(t.log[c])) % 255];
}

namespace {
// All 256 coefficient tables (8 KiB), so a kernel call spends nothing on set-up.
const std::array<NibbleTable, 256>& nibble_tables() noexcept {
  static const std::array<NibbleTable, 256> all = [] {
    std::array<NibbleTable, 256> a{};
    for (int c = 0; c < 256; ++c)
      for (uint8_t i = 0; i < 16; ++i) {
        a[c][i] = mul(uint8_t(c), i);
        a[c][16 + i] = mul(uint8_t(c), uint8_t(i << 4));
      }
    return a;
  }();
  return all;
}
}  // namespace

NibbleTable nibble_table(uint8_t c) noexcept { return nibble_tables()[c]; }

void mul_add_scalar(uint8_t c, const uint8_t* src, uint8_t* dst, size_t len) noexcept {
  if (c == 0 || len == 0) return;
  if (c == 1) {
    xor_into(src, dst, len);
    return;
  }
  const auto& row = product_table()[c];
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    dst[i] ^= row[src[i]];
    dst[i + 1] ^= row[src[i + 1]];
    dst[i + 2] ^= row[src[i + 2]];
    dst[i + 3] ^= row[src[i + 3]];
  }
  for (; i < len; ++i) dst[i] ^= row[src[i]];
}

void scale(uint8_t c, uint8_t* buf, size_t len) noexcept {
  if (c == 1) return;
  const auto& row = product_table()[c];
  for (size_t i = 0; i < len; ++i) buf[i] = row[buf[i]];
}

void mul_add(uint8_t c, const uint8_t* src, uint8_t* dst, size_t len) noexcept {
  if (c == 0 || len == 0) return;
  if (c == 1) {
    xor_into(src, dst, len);
    return;
  }
  if (len < kMinVectorLen) {
    mul_add_scalar(c, src, dst, len);
    return;
  }
  // ISA-L's prototypes are not const-correct; the kernel only reads the table and src.
  gf_vect_mad(int(len), 1, 0, const_cast<uint8_t*>(nibble_tables()[c].data()), const_cast<uint8_t*>(src), dst);
}

void dot_product(std::span<const uint8_t> coeffs, std::span<const uint8_t* const> srcs, uint8_t* dst,
                 size_t len) noexcept {
  const size_t n = std::min(coeffs.size(), srcs.size());
  if (len < kMinVectorLen) {
    std::memset(dst, 0, len);
    for (size_t k = 0; k < n; ++k) mul_add_scalar(coeffs[k], srcs[k], dst, len);
    return;
  }
  alignas(64) uint8_t tables_buf[kMaxDotSources * 32];
  uint8_t* ptrs[kMaxDotSources];
  size_t used = 0;
  size_t k = 0;
  for (; k < n && used < kMaxDotSources; ++k) {
    if (coeffs[k] == 0) continue;  // contributes nothing; skip its pass
    std::memcpy(tables_buf + 32 * used, nibble_tables()[coeffs[k]].data(), 32);
    ptrs[used++] = const_cast<uint8_t*>(srcs[k]);
  }
  if (used == 0) std::memset(dst, 0, len);
  else gf_vect_dot_prod(int(len), int(used), tables_buf, ptrs, dst);
  for (; k < n; ++k) mul_add(coeffs[k], srcs[k], dst, len);  // beyond one table's worth
}

}  // namespace corvane::fec_sw::gf256
