#include "common/fec_sw/encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/byte_io.hpp"
#include "common/crypto.hpp"
#include "common/fec_sw/gf256.hpp"
#include "common/log.hpp"

namespace corvane::fec_sw {
namespace {
constexpr std::string_view kLogTarget = "corvane_common::fec_sw";

size_t effective_window(size_t configured) noexcept {
  return std::clamp<size_t>(configured, 1, WindowEncoder::kMaxWindow);
}
}  // namespace

WindowEncoder WindowEncoder::new_window(size_t window_size, uint8_t redundancy_pct) {
  std::array<uint8_t, 32> seed_bytes{};
  crypto::random_bytes(seed_bytes);
  return WindowEncoder(window_size, redundancy_pct, Xoshiro256pp::from_bytes(seed_bytes).state());
}

WindowEncoder::WindowEncoder(size_t window_size, uint8_t redundancy_pct, const Xoshiro256pp::State& rng_state)
    : ring_(effective_window(window_size)), rng_(rng_state), redundancy_pct_(redundancy_pct) {}

uint32_t WindowEncoder::repair_interval(uint8_t pct) noexcept {
  if (pct == 0) return 0;
  return std::max<uint32_t>(1, (uint32_t(pct) / 2 + 100) / pct);
}

std::optional<SwRepair> WindowEncoder::push(uint32_t seq, std::span<const uint8_t> chunk) {
  if (chunk.size() > kMaxChunkLen) {
    // Unreachable with a conforming input side; say so loudly but not for every packet.
    if (oversize_chunks_++ % 1024 == 0)
      LOG_WARN(kLogTarget, "FEC source chunk longer than a symbol carries, left unprotected",
               {{"seq", seq}, {"len", chunk.size()}, {"max_len", kMaxChunkLen}, {"count", oversize_chunks_}});
    return std::nullopt;
  }

  const size_t cap = ring_.size();
  size_t pos;
  if (count_ < cap) {
    pos = (head_ + count_++) % cap;
  } else {
    pos = head_;  // evict the oldest and reuse its buffer
    head_ = (head_ + 1) % cap;
  }
  Entry& e = ring_[pos];
  if (!e.symbol) e.symbol = std::make_unique<Symbol>();  // zero-filled
  uint8_t* sym = e.symbol->data();
  const auto used = uint16_t(kLengthPrefix + chunk.size());
  store_le16(sym, uint16_t(chunk.size()));
  if (!chunk.empty()) std::memcpy(sym + kLengthPrefix, chunk.data(), chunk.size());
  if (e.used > used) std::memset(sym + used, 0, e.used - used);  // the rest was zero already
  e.used = used;
  e.seq = seq;

  if (since_repair_ < UINT32_MAX) ++since_repair_;
  const uint32_t interval = repair_interval(redundancy_pct_);
  if (interval == 0 || since_repair_ < interval) return std::nullopt;

  since_repair_ = 0;
  const auto seed = uint32_t(rng_.next() >> 32);
  SwRepair r = build_repair(seed);
  r.repair_index = repair_index_++;
  return r;
}

SwRepair WindowEncoder::build_repair(uint32_t seed) const {
  const size_t cap = ring_.size();
  SwRepair r;
  r.seed = seed;
  r.seqs.reserve(count_);
  std::array<uint8_t, kMaxWindow> coeffs{};
  std::array<const uint8_t*, kMaxWindow> srcs{};
  CoefficientStream stream(seed);
  size_t len = 0;  // bytes beyond the longest entry are zero in every symbol
  for (size_t i = 0; i < count_; ++i) {
    const Entry& e = ring_[(head_ + i) % cap];
    r.seqs.push_back(e.seq);
    coeffs[i] = stream.next();
    srcs[i] = e.symbol->data();
    len = std::max<size_t>(len, e.used);
  }
  std::vector<uint8_t> out(kSymbolSize, 0);
  gf256::dot_product(std::span(coeffs).first(count_), std::span(srcs).first(count_), out.data(), len);
  r.symbol = Bytes(std::move(out));
  return r;
}

}  // namespace corvane::fec_sw
