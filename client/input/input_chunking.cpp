#include "client/input/input_chunking.hpp"

#include <algorithm>

#include "common/fec_sw/symbol.hpp"

namespace corvane::input_handler {

size_t input_chunk_size(uint64_t mtu) noexcept {
  return size_t(std::min<uint64_t>(mtu, fec_sw::kMaxChunkLen));
}

size_t ChunkPlan::count() const noexcept {
  switch (kind) {
    case Kind::Whole: return 1;
    case Kind::Split: return (total_bytes + piece_bytes - 1) / piece_bytes;
    case Kind::Empty:
    case Kind::Oversize: return 0;
  }
  return 0;
}

size_t ChunkPlan::length_of(size_t index) const noexcept {
  if (kind == Kind::Whole) return total_bytes;
  if (kind != Kind::Split) return 0;
  const size_t start = index * piece_bytes;
  return start >= total_bytes ? 0 : std::min(piece_bytes, total_bytes - start);
}

ChunkPlan plan_datagram(size_t n, size_t chunk_size) noexcept {
  if (n == 0) return {ChunkPlan::Kind::Empty, 0, 0};
  if (n <= chunk_size) return {ChunkPlan::Kind::Whole, n, n};
  const size_t ts_per_chunk = chunk_size / kTsPacketBytes;
  if (n % kTsPacketBytes != 0 || ts_per_chunk == 0) return {ChunkPlan::Kind::Oversize, n, 0};
  return {ChunkPlan::Kind::Split, n, ts_per_chunk * kTsPacketBytes};
}

}  // namespace corvane::input_handler
