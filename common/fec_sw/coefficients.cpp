#include "common/fec_sw/coefficients.hpp"

#include <bit>

#include "common/byte_io.hpp"

namespace corvane::fec_sw {
namespace {
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
}

uint64_t SplitMix64::next() noexcept {
  x_ += kGolden;
  uint64_t z = x_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Xoshiro256pp::Xoshiro256pp(const State& s) noexcept : s_(s) {
  if (s_[0] == 0 && s_[1] == 0 && s_[2] == 0 && s_[3] == 0) s_ = kFallbackState;
}

Xoshiro256pp Xoshiro256pp::from_seed(uint32_t seed) noexcept {
  SplitMix64 sm(uint64_t(seed) * kGolden);
  State s;
  for (auto& w : s) w = sm.next();
  return Xoshiro256pp(s);
}

Xoshiro256pp Xoshiro256pp::from_bytes(std::span<const uint8_t, 32> bytes) noexcept {
  State s;
  for (size_t i = 0; i < 4; ++i) s[i] = load_le64(bytes.data() + 8 * i);
  return Xoshiro256pp(s);
}

uint64_t Xoshiro256pp::next() noexcept {
  const uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

uint8_t CoefficientStream::next() noexcept {
  for (;;) {
    const auto c = uint8_t(rng_.next() >> 32);
    if (c != 0) return c;
  }
}

std::vector<uint8_t> coefficients(uint32_t seed, size_t n) {
  CoefficientStream s(seed);
  std::vector<uint8_t> out(n);
  for (auto& c : out) c = s.next();
  return out;
}

}  // namespace corvane::fec_sw
