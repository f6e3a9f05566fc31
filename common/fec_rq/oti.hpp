#pragma once
// RaptorQ's Object Transmission Information: how an object of F bytes is cut into Z source
// blocks of symbols of T bytes, each split into N sub-blocks aligned to Al bytes; its 12-byte
// wire form; the derivation of Z and N from the transfer parameters; and the checks a
// receiver runs before it allocates anything for an object.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::fec_rq {

// The largest transfer length the 40-bit field may carry for RaptorQ.
inline constexpr uint64_t kMaxTransferLength = 946270874880ull;

struct Oti {
  uint64_t transfer_length = 0;  // F, 40 bits
  uint16_t symbol_size = 0;      // T
  uint8_t source_blocks = 0;     // Z
  uint16_t sub_blocks = 0;       // N
  uint8_t alignment = 0;         // Al
  bool operator==(const Oti&) const = default;
};

// Common FEC OTI (F, reserved, T) then Scheme-Specific FEC OTI (Z, N, Al), big-endian.
std::array<uint8_t, 12> serialize(const Oti& oti) noexcept;
// Reads the 12-byte form (nothing when fewer bytes); the values are not checked.
std::optional<Oti> parse_oti(std::span<const uint8_t> bytes) noexcept;

// Why an OTI cannot describe an object (nothing when it can): F of 0 or above the limit,
// T, Z, N or Al of 0, T not a multiple of Al, N above T / Al, more source blocks than
// symbols, or a source block of more than 56403 symbols. Runs no allocation.
std::optional<std::string_view> oti_error(const Oti& oti) noexcept;

// The OTI RaptorQ derives for F bytes with payload size T (a multiple of al), sub-symbol
// parameter ss and decoder working memory ws bytes; nothing when F, T or the result is out
// of range.
std::optional<Oti> derive_oti(uint64_t transfer_length, uint16_t symbol_size, uint8_t al, uint32_t ss,
                              uint64_t ws) noexcept;

// Partition[I, J]: I split into J parts of IL (the first JL) or IS (the other JS).
struct Partition {
  uint64_t il = 0, is = 0, jl = 0, js = 0;
};
Partition partition(uint64_t i, uint64_t j) noexcept;

// The layout an OTI gives (valid OTIs only).
struct ObjectLayout {
  uint64_t symbols = 0;       // Kt = ceil(F / T)
  Partition blocks;           // KL symbols in the first ZL blocks, KS in the others
  Partition sub_symbols;      // TL * Al bytes in the first NL sub-blocks, TS * Al in the others
  uint32_t block_symbols(uint32_t sbn) const noexcept {
    return uint32_t(sbn < blocks.jl ? blocks.il : blocks.is);
  }
  // Offset of source block sbn in the object.
  uint64_t block_offset(uint32_t sbn, uint16_t t) const noexcept;
};
ObjectLayout layout(const Oti& oti) noexcept;

}  // namespace corvane::fec_rq
