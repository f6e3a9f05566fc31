#include "common/fec_rq/object.hpp"

#include <cstring>
#include <stdexcept>

namespace corvane::fec_rq {
namespace {

void require_valid(const Oti& oti) {
  if (auto why = oti_error(oti)) throw std::invalid_argument(std::string("RaptorQ OTI: ") + std::string(*why));
}

size_t sub_size(const Oti& oti, const ObjectLayout& l, uint32_t j) {
  return size_t(j < l.sub_symbols.jl ? l.sub_symbols.il : l.sub_symbols.is) * oti.alignment;
}

}  // namespace

void write_payload_id(PayloadId id, uint8_t* out) noexcept {
  out[0] = id.sbn;
  out[1] = uint8_t(id.esi >> 16);
  out[2] = uint8_t(id.esi >> 8);
  out[3] = uint8_t(id.esi);
}

std::optional<PayloadId> read_payload_id(std::span<const uint8_t> p) noexcept {
  if (p.size() < kPayloadIdSize) return std::nullopt;
  return PayloadId{p[0], (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]};
}

ObjectEncoder::ObjectEncoder(const Oti& oti, std::span<const uint8_t> data, PlanCache* cache)
    : oti_(oti), layout_((require_valid(oti), layout(oti))) {
  const size_t t = oti.symbol_size;
  std::vector<uint8_t> block, sub;
  blocks_.resize(oti.source_blocks);
  for (uint32_t sbn = 0; sbn < oti.source_blocks; ++sbn) {
    const uint32_t k = layout_.block_symbols(sbn);
    // The block's bytes, zero-padded past the end of the object.
    block.assign(size_t(k) * t, 0);
    const uint64_t off = layout_.block_offset(sbn, oti.symbol_size);
    if (off < data.size()) {
      const size_t n = size_t(std::min<uint64_t>(data.size() - off, block.size()));
      std::memcpy(block.data(), data.data() + off, n);
    }
    // Sub-block j is a contiguous run of K sub-symbols in the block.
    size_t at = 0;
    for (uint32_t j = 0; j < oti.sub_blocks; ++j) {
      const size_t tj = sub_size(oti, layout_, j);
      blocks_[sbn].emplace_back(k, tj, cache);
      blocks_[sbn].back().encode(std::span(block).subspan(at, size_t(k) * tj));
      at += size_t(k) * tj;
    }
  }
}

void ObjectEncoder::symbol(uint8_t sbn, uint32_t esi, uint8_t* out) const noexcept {
  size_t at = 0;
  for (const auto& sub : blocks_[sbn]) {
    sub.symbol(esi, out + at);
    at += sub.symbol_size();
  }
}

std::vector<uint8_t> ObjectEncoder::packet(uint8_t sbn, uint32_t esi) const {
  std::vector<uint8_t> p(kPayloadIdSize + oti_.symbol_size);
  write_payload_id({sbn, esi}, p.data());
  symbol(sbn, esi, p.data() + kPayloadIdSize);
  return p;
}

ObjectDecoder::ObjectDecoder(const Oti& oti) : oti_(oti), layout_((require_valid(oti), layout(oti))) {
  blocks_.resize(oti.source_blocks);
}

bool ObjectDecoder::add(std::span<const uint8_t> packet) {
  if (complete()) return true;
  const auto id = read_payload_id(packet);
  if (!id || id->sbn >= oti_.source_blocks || packet.size() != kPayloadIdSize + oti_.symbol_size) return false;
  auto& block = blocks_[id->sbn];
  if (!block) {
    block = std::make_unique<Block>();
    const uint32_t k = layout_.block_symbols(id->sbn);
    for (uint32_t j = 0; j < oti_.sub_blocks; ++j) block->subs.emplace_back(k, sub_size(oti_, layout_, j));
  }
  if (block->done) return false;
  const auto symbol = packet.subspan(kPayloadIdSize);
  size_t at = 0;
  bool all = true;
  for (auto& sub : block->subs) {
    sub.add(id->esi, symbol.subspan(at, sub.symbol_size()));
    at += sub.symbol_size();
    all = sub.decode() && all;
  }
  if (all) {
    block->done = true;
    ++blocks_done_;
  }
  return complete();
}

std::vector<uint8_t> ObjectDecoder::data() const {
  std::vector<uint8_t> out;
  if (!complete()) return out;
  out.reserve(size_t(layout_.symbols) * oti_.symbol_size);
  for (const auto& block : blocks_)
    for (const auto& sub : block->subs) out.insert(out.end(), sub.source().begin(), sub.source().end());
  out.resize(size_t(oti_.transfer_length));
  return out;
}

}  // namespace corvane::fec_rq
