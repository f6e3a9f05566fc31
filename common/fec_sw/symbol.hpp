#pragma once
// How a chunk becomes a FEC source symbol. A symbol is the chunk's length as u16
// little-endian, the chunk, then zeros up to the symbol size; so a recovered symbol says how
// long the lost chunk was, and the receiver re-emits exactly the bytes that were sent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/transport/packet.hpp"

namespace corvane::fec_sw {

inline constexpr size_t kSymbolSize = transport::TX_PAYLOAD_BYTES;  // 1104
inline constexpr size_t kLengthPrefix = 2;
inline constexpr size_t kMaxChunkLen = kSymbolSize - kLengthPrefix;  // 1102

using Symbol = std::array<uint8_t, kSymbolSize>;

// Writes the framed chunk into out. False (out untouched) when the chunk is longer than a
// symbol can carry.
bool frame_symbol(std::span<const uint8_t> chunk, Symbol& out) noexcept;

// The chunk a symbol carries: its first length bytes after the prefix. Nothing when the
// symbol is not a well-formed frame (length above the maximum, or non-zero bytes after the
// chunk); a recovered symbol that fails this came from inconsistent inputs and must not be
// delivered.
std::optional<std::span<const uint8_t>> unframe_symbol(const Symbol& symbol) noexcept;

}  // namespace corvane::fec_sw
