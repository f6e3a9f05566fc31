#include "common/fec_sw/symbol.hpp"

#include <algorithm>
#include <cstring>

#include "common/byte_io.hpp"

namespace corvane::fec_sw {

bool frame_symbol(std::span<const uint8_t> chunk, Symbol& out) noexcept {
  if (chunk.size() > kMaxChunkLen) return false;
  store_le16(out.data(), uint16_t(chunk.size()));
  if (!chunk.empty()) std::memcpy(out.data() + kLengthPrefix, chunk.data(), chunk.size());
  std::fill(out.begin() + kLengthPrefix + chunk.size(), out.end(), uint8_t{0});
  return true;
}

std::optional<std::span<const uint8_t>> unframe_symbol(const Symbol& symbol) noexcept {
  const size_t len = load_le16(symbol.data());
  if (len > kMaxChunkLen) return std::nullopt;
  const auto tail = std::span(symbol).subspan(kLengthPrefix + len);
  if (std::any_of(tail.begin(), tail.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
  return std::span(symbol).subspan(kLengthPrefix, len);
}

}  // namespace corvane::fec_sw
