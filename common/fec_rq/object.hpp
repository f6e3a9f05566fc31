#pragma once
// A whole object under one OTI: its source blocks and their sub-blocks, encoding symbols by
// (SBN, ESI), and the RaptorQ encoding packet: SBN (1 byte), ESI (3 bytes big-endian), symbol.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/fec_rq/block.hpp"
#include "common/fec_rq/oti.hpp"

namespace corvane::fec_rq {

inline constexpr size_t kPayloadIdSize = 4;

struct PayloadId {
  uint8_t sbn = 0;
  uint32_t esi = 0;  // 24 bits
};
void write_payload_id(PayloadId id, uint8_t* out) noexcept;
// The payload ID of an encoding packet (nothing when shorter than 4 bytes).
std::optional<PayloadId> read_payload_id(std::span<const uint8_t> packet) noexcept;

class ObjectEncoder {
 public:
  // oti must be valid (std::invalid_argument otherwise); data is the object, F bytes (a
  // shorter span is padded with zeros). Encoders are built for every block at once.
  ObjectEncoder(const Oti& oti, std::span<const uint8_t> data, PlanCache* cache = &PlanCache::shared());

  const Oti& oti() const noexcept { return oti_; }
  uint32_t block_symbols(uint8_t sbn) const noexcept { return layout_.block_symbols(sbn); }
  // Writes the T bytes of symbol (sbn, esi); sbn below Z, esi below 2^24.
  void symbol(uint8_t sbn, uint32_t esi, uint8_t* out) const noexcept;
  // The encoding packet of (sbn, esi): payload ID then symbol.
  std::vector<uint8_t> packet(uint8_t sbn, uint32_t esi) const;

 private:
  Oti oti_;
  ObjectLayout layout_;
  std::vector<std::vector<SourceBlockEncoder>> blocks_;  // [sbn][sub-block]
};

class ObjectDecoder {
 public:
  // oti must be valid (check oti_error first; std::invalid_argument otherwise). Nothing is
  // allocated for a source block before its first packet.
  explicit ObjectDecoder(const Oti& oti);

  const Oti& oti() const noexcept { return oti_; }
  // Takes one encoding packet (payload ID then T bytes); returns true when the whole object
  // is decoded (then and on every later call). Packets of a wrong size or block are ignored.
  bool add(std::span<const uint8_t> packet);
  bool complete() const noexcept { return blocks_done_ == oti_.source_blocks; }
  // The F bytes of the object once complete.
  std::vector<uint8_t> data() const;

 private:
  struct Block {
    std::vector<SourceBlockDecoder> subs;
    bool done = false;
  };
  Oti oti_;
  ObjectLayout layout_;
  std::vector<std::unique_ptr<Block>> blocks_;
  uint32_t blocks_done_ = 0;
};

}  // namespace corvane::fec_rq
