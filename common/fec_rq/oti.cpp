#include "common/fec_rq/oti.hpp"

#include <algorithm>

#include "common/fec_rq/params.hpp"
#include "common/fec_rq/tables.hpp"

namespace corvane::fec_rq {

std::array<uint8_t, 12> serialize(const Oti& o) noexcept {
  const uint64_t f = o.transfer_length;
  return {uint8_t(f >> 32),
          uint8_t(f >> 24),
          uint8_t(f >> 16),
          uint8_t(f >> 8),
          uint8_t(f),
          0,
          uint8_t(o.symbol_size >> 8),
          uint8_t(o.symbol_size),
          o.source_blocks,
          uint8_t(o.sub_blocks >> 8),
          uint8_t(o.sub_blocks),
          o.alignment};
}

std::optional<Oti> parse_oti(std::span<const uint8_t> b) noexcept {
  if (b.size() < 12) return std::nullopt;
  Oti o;
  for (int i = 0; i < 5; ++i) o.transfer_length = (o.transfer_length << 8) | b[i];
  o.symbol_size = uint16_t((b[6] << 8) | b[7]);
  o.source_blocks = b[8];
  o.sub_blocks = uint16_t((b[9] << 8) | b[10]);
  o.alignment = b[11];
  return o;
}

Partition partition(uint64_t i, uint64_t j) noexcept {
  Partition p;
  if (j == 0) return p;
  p.il = (i + j - 1) / j;
  p.is = i / j;
  p.jl = i - p.is * j;
  p.js = j - p.jl;
  return p;
}

std::optional<std::string_view> oti_error(const Oti& o) noexcept {
  if (o.transfer_length == 0) return "transfer length is 0";
  if (o.transfer_length > kMaxTransferLength) return "transfer length above 946270874880";
  if (o.symbol_size == 0) return "symbol size is 0";
  if (o.alignment == 0) return "symbol alignment is 0";
  if (o.symbol_size % o.alignment != 0) return "symbol size is not a multiple of the alignment";
  if (o.source_blocks == 0) return "number of source blocks is 0";
  if (o.sub_blocks == 0) return "number of sub-blocks is 0";
  if (o.sub_blocks > o.symbol_size / o.alignment) return "more sub-blocks than aligned sub-symbols";
  const uint64_t kt = (o.transfer_length + o.symbol_size - 1) / o.symbol_size;
  if (kt < o.source_blocks) return "more source blocks than symbols";
  if ((kt + o.source_blocks - 1) / o.source_blocks > kMaxSourceSymbols) return "source block above 56403 symbols";
  return std::nullopt;
}

std::optional<Oti> derive_oti(uint64_t f, uint16_t t, uint8_t al, uint32_t ss, uint64_t ws) noexcept {
  if (f == 0 || f > kMaxTransferLength || t == 0 || al == 0 || ss == 0 || t % al != 0) return std::nullopt;
  const uint64_t kt = (f + t - 1) / t;
  const uint64_t n_max = t / (uint64_t(ss) * al);
  if (n_max == 0) return std::nullopt;
  auto kl = [&](uint64_t n) -> uint64_t {
    const uint64_t per = uint64_t(al) * ((t + al * n - 1) / (al * n));
    const uint64_t limit = ws / per;
    uint64_t best = 0;
    for (const auto& row : tables::kSystematic)
      if (row.k_prime <= limit) best = row.k_prime;
    return best;
  };
  const uint64_t kl_max = kl(n_max);
  if (kl_max == 0) return std::nullopt;
  const uint64_t z = (kt + kl_max - 1) / kl_max;
  if (z > 255) return std::nullopt;
  uint64_t n = 1;
  while (n < n_max && (kt + z - 1) / z > kl(n)) ++n;
  Oti o{f, t, uint8_t(z), uint16_t(n), al};
  if (oti_error(o)) return std::nullopt;
  return o;
}

uint64_t ObjectLayout::block_offset(uint32_t sbn, uint16_t t) const noexcept {
  const uint64_t large = std::min<uint64_t>(sbn, blocks.jl);
  return (large * blocks.il + (sbn - large) * blocks.is) * t;
}

ObjectLayout layout(const Oti& o) noexcept {
  ObjectLayout l;
  l.symbols = (o.transfer_length + o.symbol_size - 1) / o.symbol_size;
  l.blocks = partition(l.symbols, o.source_blocks);
  l.sub_symbols = partition(o.symbol_size / o.alignment, o.sub_blocks);
  return l;
}

}  // namespace corvane::fec_rq
