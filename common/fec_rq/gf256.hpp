#pragma once
// GF(2^8) of RaptorQ: reduction polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d), generator 2.
// ISA-L's erasure-code kernels work in this field natively, so the region operations run
// its vector code; short regions (under the kernels' minimum) use a table loop.

#include <cstddef>
#include <cstdint>

namespace corvane::fec_rq::gf256 {

uint8_t mul(uint8_t a, uint8_t b) noexcept;
// Inverse of a non-zero element (inv(0) is 0; callers never divide by zero).
uint8_t inv(uint8_t a) noexcept;
// alpha^i, alpha = 2, for any i (taken modulo 255).
uint8_t exp(uint32_t i) noexcept;

// dst[i] ^= src[i].
void add(const uint8_t* src, uint8_t* dst, size_t len) noexcept;
// dst[i] ^= srcs[0][i] ^ ... ^ srcs[n-1][i], or, with overwrite, dst[i] = that sum. One pass
// over dst whatever n is (the sources may not overlap dst).
void add_many(const uint8_t* const* srcs, size_t n, uint8_t* dst, size_t len, bool overwrite = false) noexcept;
// dst[i] ^= c * src[i]. src and dst must not overlap.
void mul_add(uint8_t c, const uint8_t* src, uint8_t* dst, size_t len) noexcept;
// dst[i] = c * a[i] ^ b[i], or c * a[i] without b (b may be null). None may overlap dst.
void mul_set(uint8_t c, const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t len) noexcept;
// buf[i] = c * buf[i].
void scale(uint8_t c, uint8_t* buf, size_t len) noexcept;

}  // namespace corvane::fec_rq::gf256
