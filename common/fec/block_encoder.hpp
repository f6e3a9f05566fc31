#pragma once
// Block FEC encoder: gathers a path's chunks into blocks of a fixed number of source packets
// and makes RaptorQ repair symbols for every block (the "block" FEC mode). Pure: chunks in,
// repair packets out.
//
// Every chunk becomes one source symbol: its length (u16 little-endian), the chunk, zeros up
// to the symbol size, so the receiver recovers each chunk at its exact length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/fec_rq/block.hpp"
#include "common/fec_rq/oti.hpp"

namespace corvane::fec {

inline constexpr uint16_t kBlockSymbolSize = 1104;
// The longest chunk a source symbol carries (the symbol less its length prefix).
inline constexpr size_t kMaxBlockChunk = kBlockSymbolSize - 2;
// Object Transmission Information parameters of every block.
inline constexpr uint8_t kBlockAlignment = 8;
inline constexpr uint32_t kBlockSubSymbolParam = 8;
inline constexpr uint64_t kBlockDecoderMemory = 10485760;

struct FecBlockOutput {
  std::vector<std::vector<uint8_t>> packets;  // SBN, ESI (24-bit big-endian), then T symbol bytes
  size_t source_count = 0;
  fec_rq::Oti oti;   // meaningless when packets is empty
  uint32_t block_id = 0;
};

class BlockEncoder {
 public:
  // block_size 0 or 1 makes every chunk a block of its own.
  BlockEncoder(uint32_t block_size, uint8_t redundancy_pct);

  // Adds a chunk; returns the block's output once block_size chunks are gathered.
  std::optional<FecBlockOutput> push(std::span<const uint8_t> chunk);

  uint32_t block_size() const noexcept { return block_size_; }
  uint32_t next_block_id() const noexcept { return next_block_id_; }
  size_t pending() const noexcept { return count_; }
  uint8_t redundancy_pct() const noexcept { return redundancy_pct_; }
  void set_redundancy_pct(uint8_t pct) noexcept { redundancy_pct_ = pct; }
  // Tests: the identifier the next block gets.
  void set_next_block_id(uint32_t id) noexcept { next_block_id_ = id; }

 private:
  friend FecBlockOutput encode_block(BlockEncoder& enc);

  uint32_t block_size_;
  uint32_t next_block_id_ = 0;
  uint8_t redundancy_pct_;
  size_t count_ = 0;           // chunks gathered
  bool oversized_ = false;     // a chunk too long for a symbol is in the block
  std::vector<uint8_t> data_;  // the gathered source symbols, room for a whole block
  std::optional<fec_rq::SourceBlockEncoder> encoder_;  // reused while K stays the same
};

// The repair count of a block: ceil(n * pct / 100), clamped to 0..65535 with a WARN when the
// value is not finite or too large.
uint32_t repair_count(size_t source_count, uint8_t redundancy_pct);

// Encodes the chunks gathered so far (possibly none or fewer than block_size) as one block,
// takes the next block identifier and leaves the encoder empty.
FecBlockOutput encode_block(BlockEncoder& enc);

}  // namespace corvane::fec
