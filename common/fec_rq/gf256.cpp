#include "common/fec_rq/gf256.hpp"

#include <isa-l/erasure_code.h>

#include <array>
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::fec_rq::gf256 {
namespace {

// ISA-L's vector kernels read whole vector widths; below this they are not used.
constexpr size_t kMinVectorLen = 64;

struct Tables {
  std::array<uint8_t, 512> exp{};  // doubled so exp[log a + log b] needs no reduction
  std::array<uint8_t, 256> log{};
  std::array<std::array<uint8_t, 32>, 256> nibble{};  // ISA-L's per-coefficient tables
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = uint8_t(x);
      exp[i + 255] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int c = 0; c < 256; ++c) gf_vect_mul_init(uint8_t(c), nibble[c].data());
  }
};

const Tables& tables() noexcept {
  static const Tables t;
  return t;
}

}  // namespace

uint8_t mul(uint8_t a, uint8_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return t.exp[t.log[a] + t.log[b]];
}

uint8_t inv(uint8_t a) noexcept {
  if (a == 0) return 0;
  const Tables& t = tables();
  return t.exp[255 - t.log[a]];
}

uint8_t exp(uint32_t i) noexcept { return tables().exp[i % 255]; }

namespace {

// Portable fallback: eight bytes at a time, memcpy loads (no alignment assumed).
void add_many_generic(const uint8_t* const* srcs, size_t n, uint8_t* dst, size_t len, bool overwrite) noexcept {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t acc = 0, x;
    if (!overwrite) std::memcpy(&acc, dst + i, 8);
    for (size_t k = 0; k < n; ++k) {
      std::memcpy(&x, srcs[k] + i, 8);
      acc ^= x;
    }
    std::memcpy(dst + i, &acc, 8);
  }
  for (; i < len; ++i) {
    uint8_t acc = overwrite ? 0 : dst[i];
    for (size_t k = 0; k < n; ++k) acc ^= srcs[k][i];
    dst[i] = acc;
  }
}

#if defined(__x86_64__)
// Strips of eight vector registers stay in registers while every source is folded in, so
// dst is read and written once per strip however many sources there are.
__attribute__((target("avx2"))) void add_many_avx2(const uint8_t* const* srcs, size_t n, uint8_t* dst, size_t len,
                                                    bool overwrite) noexcept {
  constexpr size_t kW = 32, kStrip = 8 * kW;
  size_t i = 0;
  for (; i + kStrip <= len; i += kStrip) {
    __m256i a[8];
    for (int r = 0; r < 8; ++r)
      a[r] = overwrite ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i + r * kW));
    for (size_t k = 0; k < n; ++k)
      for (int r = 0; r < 8; ++r)
        a[r] = _mm256_xor_si256(a[r], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcs[k] + i + r * kW)));
    for (int r = 0; r < 8; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + r * kW), a[r]);
  }
  for (; i + kW <= len; i += kW) {
    __m256i a = overwrite ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    for (size_t k = 0; k < n; ++k)
      a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcs[k] + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
  }
  if (i < len) {
    const uint8_t* rest[64];
    for (size_t done = 0; done < n;) {  // the tail (under 32 bytes) in batches of sources
      const size_t m = std::min<size_t>(64, n - done);
      for (size_t k = 0; k < m; ++k) rest[k] = srcs[done + k] + i;
      add_many_generic(rest, m, dst + i, len - i, overwrite && done == 0);
      done += m;
    }
    if (n == 0 && overwrite) std::memset(dst + i, 0, len - i);
  }
}

__attribute__((target("avx512f,avx512bw"))) void add_many_avx512(const uint8_t* const* srcs, size_t n, uint8_t* dst,
                                                         size_t len, bool overwrite) noexcept {
  constexpr size_t kW = 64, kStrip = 8 * kW;
  size_t i = 0;
  for (; i + kStrip <= len; i += kStrip) {
    __m512i a[8];
    for (int r = 0; r < 8; ++r) a[r] = overwrite ? _mm512_setzero_si512() : _mm512_loadu_si512(dst + i + r * kW);
    for (size_t k = 0; k < n; ++k)
      for (int r = 0; r < 8; ++r) a[r] = _mm512_xor_si512(a[r], _mm512_loadu_si512(srcs[k] + i + r * kW));
    for (int r = 0; r < 8; ++r) _mm512_storeu_si512(dst + i + r * kW, a[r]);
  }
  for (; i < len; i += kW) {
    // A masked vector covers the last partial one.
    const __mmask64 m = len - i >= kW ? ~__mmask64(0) : (__mmask64(1) << (len - i)) - 1;
    __m512i a = overwrite ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi8(m, dst + i);
    for (size_t k = 0; k < n; ++k) a = _mm512_xor_si512(a, _mm512_maskz_loadu_epi8(m, srcs[k] + i));
    _mm512_mask_storeu_epi8(dst + i, m, a);
  }
}
#endif

using AddMany = void (*)(const uint8_t* const*, size_t, uint8_t*, size_t, bool) noexcept;

AddMany pick_add_many() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return add_many_avx512;
  if (__builtin_cpu_supports("avx2")) return add_many_avx2;
#endif
  return add_many_generic;
}

AddMany add_many_impl() noexcept {
  static const AddMany f = pick_add_many();
  return f;
}

}  // namespace

void add_many(const uint8_t* const* srcs, size_t n, uint8_t* dst, size_t len, bool overwrite) noexcept {
  add_many_impl()(srcs, n, dst, len, overwrite);
}

void add(const uint8_t* src, uint8_t* dst, size_t len) noexcept { add_many_impl()(&src, 1, dst, len, false); }

void mul_add(uint8_t c, const uint8_t* src, uint8_t* dst, size_t len) noexcept {
  if (c == 0) return;
  if (c == 1) return add(src, dst, len);
  const Tables& t = tables();
  if (len >= kMinVectorLen) {
    gf_vect_mad(int(len), 1, 0, const_cast<uint8_t*>(t.nibble[c].data()), const_cast<uint8_t*>(src), dst);
    return;
  }
  const unsigned lc = t.log[c];
  for (size_t i = 0; i < len; ++i)
    if (src[i] != 0) dst[i] ^= t.exp[lc + t.log[src[i]]];
}

void mul_set(uint8_t c, const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t len) noexcept {
  const Tables& t = tables();
  if (len >= kMinVectorLen) {
    // One pass: ISA-L's dot product of (a, b) with (c, 1).
    alignas(64) uint8_t tbls[64];
    std::memcpy(tbls, t.nibble[c].data(), 32);
    std::memcpy(tbls + 32, t.nibble[1].data(), 32);
    uint8_t* srcs[2] = {const_cast<uint8_t*>(a), const_cast<uint8_t*>(b)};
    gf_vect_dot_prod(int(len), b ? 2 : 1, tbls, srcs, dst);
    return;
  }
  for (size_t i = 0; i < len; ++i) dst[i] = uint8_t(mul(c, a[i]) ^ (b ? b[i] : 0));
}

void scale(uint8_t c, uint8_t* buf, size_t len) noexcept {
  if (c == 1) return;
  if (c == 0) {
    std::memset(buf, 0, len);
    return;
  }
  const Tables& t = tables();
  const unsigned lc = t.log[c];
  for (size_t i = 0; i < len; ++i)
    if (buf[i] != 0) buf[i] = t.exp[lc + t.log[buf[i]]];
}

}  // namespace corvane::fec_rq::gf256
