#pragma once
// The coefficient stream of a sliding-window repair. The coefficients never travel: a repair
// carries a 32-bit seed, and sender and receiver expand it the same way, bit for bit:
// SplitMix64 started at seed * 0x9E3779B97F4A7C15 gives the four words of a Xoshiro256++
// state, and each coefficient is bits 32..39 of one output, zero bytes skipped. Any change
// here breaks decoding against every deployed peer.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::fec_sw {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t state) noexcept : x_(state) {}
  uint64_t next() noexcept;

 private:
  uint64_t x_;
};

class Xoshiro256pp {
 public:
  using State = std::array<uint64_t, 4>;
  // The state used when a seeding yields four zero words, which Xoshiro cannot leave.
  static constexpr State kFallbackState = {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull,
                                           0x06C45D188009454Full, 0xF88BB8A8724C81ECull};

  explicit Xoshiro256pp(const State& s) noexcept;
  // The state of a repair's stream: the first four SplitMix64 outputs from seed * golden.
  static Xoshiro256pp from_seed(uint32_t seed) noexcept;
  // Four little-endian words from 32 bytes (the encoder's own seed generator).
  static Xoshiro256pp from_bytes(std::span<const uint8_t, 32> bytes) noexcept;

  uint64_t next() noexcept;
  const State& state() const noexcept { return s_; }

 private:
  State s_;
};

// The coefficients of one repair, one per listed source in list order; never 0.
class CoefficientStream {
 public:
  explicit CoefficientStream(uint32_t seed) noexcept : rng_(Xoshiro256pp::from_seed(seed)) {}
  uint8_t next() noexcept;

 private:
  Xoshiro256pp rng_;
};

// The first n coefficients of a seed's stream.
std::vector<uint8_t> coefficients(uint32_t seed, size_t n);

}  // namespace corvane::fec_sw
