#include "common/fec_rq/gf256.hpp"

#include <isa-l/erasure_code.h>

#include <array>
#include <cstring>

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

void add(const uint8_t* src, uint8_t* dst, size_t len) noexcept {
  // Eight bytes at a time with memcpy loads: no alignment assumed, and the compiler turns
  // the loop into vector code.
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    uint64_t a[4], b[4];
    std::memcpy(a, src + i, 32);
    std::memcpy(b, dst + i, 32);
    for (int k = 0; k < 4; ++k) b[k] ^= a[k];
    std::memcpy(dst + i, b, 32);
  }
  for (; i < len; ++i) dst[i] ^= src[i];
}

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
