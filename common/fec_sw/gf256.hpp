#pragma once
// GF(2^8) arithmetic of the sliding-window code: reduction polynomial x^8 + x^4 + x^3 + x + 1
// (0x11b) and generator 3. Both programs must multiply exactly alike, so this field (not the
// 0x11d field that erasure-coding libraries default to) is the only one used anywhere.
//
// Region operations work on whole symbols. They run ISA-L's vector kernels, which take a
// 32-byte table of nibble products per coefficient and are field-agnostic: we build those
// tables from our own multiplication. Regions shorter than the kernels accept use a portable
// table loop that gives the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::fec_sw::gf256 {

struct Tables {
  std::array<uint8_t, 256> exp{};  // exp[i] = 3^i for i in 0..254; exp[255] = 0
  std::array<uint8_t, 256> log{};  // log[exp[i]] = i; log[0] = 0 (never used)
};

// Built once per process on first use (any thread), read without locking afterwards.
const Tables& tables() noexcept;

uint8_t mul(uint8_t a, uint8_t b) noexcept;
// Inverse of a non-zero element; inv(0) is 0 (callers never divide by zero).
uint8_t inv(uint8_t c) noexcept;

// The 32-byte table of one coefficient in ISA-L's layout: c * {0x00..0x0f}, then
// c * {0x00, 0x10, .., 0xf0}. c * x = t[x & 15] ^ t[16 + (x >> 4)].
using NibbleTable = std::array<uint8_t, 32>;
NibbleTable nibble_table(uint8_t c) noexcept;

// dst[i] ^= c * src[i] for i < len. src and dst must not overlap unless equal.
void mul_add(uint8_t c, const uint8_t* src, uint8_t* dst, size_t len) noexcept;
// buf[i] = c * buf[i] (a table loop: meant for short rows such as coefficient rows).
void scale(uint8_t c, uint8_t* buf, size_t len) noexcept;
// dst[i] = XOR over k of coeffs[k] * srcs[k][i]: one pass over dst however many sources.
// dst must not be one of the sources. With no sources dst is zeroed.
void dot_product(std::span<const uint8_t> coeffs, std::span<const uint8_t* const> srcs, uint8_t* dst,
                 size_t len) noexcept;

// The portable kernel (one table row per coefficient), exposed for tests and benchmarks.
void mul_add_scalar(uint8_t c, const uint8_t* src, uint8_t* dst, size_t len) noexcept;

}  // namespace corvane::fec_sw::gf256
