#include "common/fec/block_encoder.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "common/fec_rq/object.hpp"
#include "common/log.hpp"

namespace corvane::fec {
namespace {
constexpr std::string_view kLogTarget = "corvane_common::fec";
}

BlockEncoder::BlockEncoder(uint32_t block_size, uint8_t redundancy_pct)
    : block_size_(block_size < 1 ? 1 : block_size), redundancy_pct_(redundancy_pct) {
  data_.reserve(size_t(block_size_) * kBlockSymbolSize);
}

std::optional<FecBlockOutput> BlockEncoder::push(std::span<const uint8_t> chunk) {
  const size_t at = data_.size();
  data_.resize(at + kBlockSymbolSize, 0);
  if (chunk.size() > kMaxBlockChunk) {
    oversized_ = true;
  } else {
    data_[at] = uint8_t(chunk.size());
    data_[at + 1] = uint8_t(chunk.size() >> 8);
    if (!chunk.empty()) std::memcpy(&data_[at + 2], chunk.data(), chunk.size());
  }
  ++count_;
  if (count_ < block_size_) return std::nullopt;
  return encode_block(*this);
}

uint32_t repair_count(size_t n, uint8_t pct) {
  const double raw = std::ceil(double(n) * (double(pct) / 100.0));
  if (!std::isfinite(raw)) {
    LOG_WARN(kLogTarget, "FEC repair_count not finite/negative — clamping to zero",
             {{"source_count", uint64_t(n)}, {"redundancy_pct", pct}, {"raw", raw}});
    return 0;
  }
  if (raw > 65535.0) {
    LOG_WARN(kLogTarget, "FEC repair_count exceeds u16::MAX — clamping",
             {{"source_count", uint64_t(n)}, {"redundancy_pct", pct}, {"raw", raw}});
    return 65535;
  }
  return raw <= 0 ? 0 : uint32_t(raw);
}

FecBlockOutput encode_block(BlockEncoder& enc) {
  FecBlockOutput out;
  out.source_count = enc.count_;
  out.block_id = enc.next_block_id_++;
  const uint32_t r = repair_count(enc.count_, enc.redundancy_pct_);
  const uint32_t k = uint32_t(enc.count_);
  const bool oversized = std::exchange(enc.oversized_, false);
  enc.count_ = 0;
  if (r == 0 || k == 0) {
    enc.data_.clear();
    return out;
  }
  if (oversized) {
    // Cannot happen with chunks cut to the symbol: a repair would rebuild a chunk cut short.
    LOG_WARN(kLogTarget, "FEC block holds a chunk longer than a source symbol — no repair for it",
             {{"block_id", out.block_id}, {"source_count", uint64_t(k)}});
    enc.data_.clear();
    return out;
  }
  const auto oti = fec_rq::derive_oti(enc.data_.size(), kBlockSymbolSize, kBlockAlignment, kBlockSubSymbolParam,
                                      kBlockDecoderMemory);
  // One source block of one sub-block for up to 9497 chunks; larger blocks take the object
  // encoder's general layout.
  if (oti && oti->source_blocks == 1 && oti->sub_blocks == 1) {
    out.oti = *oti;
    if (!enc.encoder_ || enc.encoder_->source_symbols() != k) enc.encoder_.emplace(k, kBlockSymbolSize);
    enc.encoder_->encode(enc.data_);
    out.packets.reserve(r);
    for (uint32_t i = 0; i < r; ++i) {
      std::vector<uint8_t>& p = out.packets.emplace_back(fec_rq::kPayloadIdSize + kBlockSymbolSize);
      fec_rq::write_payload_id({0, k + i}, p.data());
      enc.encoder_->symbol(k + i, p.data() + fec_rq::kPayloadIdSize);
    }
  } else if (oti) {
    out.oti = *oti;
    const fec_rq::ObjectEncoder obj(*oti, enc.data_);
    for (uint8_t sbn = 0; sbn < oti->source_blocks; ++sbn)
      for (uint32_t i = 0; i < r; ++i) out.packets.push_back(obj.packet(sbn, obj.block_symbols(sbn) + i));
  }
  enc.data_.clear();
  return out;
}

}  // namespace corvane::fec
