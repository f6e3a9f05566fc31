#pragma once
// One RaptorQ source block: K source symbols of T bytes in, any encoding symbol out; any
// K + h encoding symbols in, the K source symbols out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/fec_rq/params.hpp"
#include "common/fec_rq/plan.hpp"

namespace corvane::fec_rq {

// Encoding plans by K', built once and shared by every encoder of that size (thread-safe).
class PlanCache {
 public:
  std::shared_ptr<const Plan> encoding_plan(const BlockParams& params);
  void clear();
  size_t size() const;
  // The process-wide cache encoders use unless given another.
  static PlanCache& shared();

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<const Plan>> plans_;
};

// The encoding plan for K' without any cache (what a cold cache costs).
Plan build_encoding_plan(const BlockParams& params);

class SourceBlockEncoder {
 public:
  // k in 1..kMaxSourceSymbols, t >= 1 (std::invalid_argument otherwise). With no cache the
  // encoder builds its own plan. Buffers for the whole block are allocated here, once.
  SourceBlockEncoder(uint32_t k, size_t t, PlanCache* cache = &PlanCache::shared());

  uint32_t source_symbols() const noexcept { return k_; }
  size_t symbol_size() const noexcept { return t_; }
  const BlockParams& params() const noexcept { return plan_->params(); }

  // Takes a new block: up to K * T bytes (a shorter block is padded with zeros) and computes
  // its intermediate symbols.
  void encode(std::span<const uint8_t> source) noexcept;
  // Writes encoding symbol `esi` (below 2^24) of the current block into out (T bytes).
  void symbol(uint32_t esi, uint8_t* out) const noexcept;

 private:
  uint32_t k_;
  size_t t_;
  std::shared_ptr<const Plan> plan_;
  std::vector<uint8_t> slots_;
  std::vector<const uint8_t*> inputs_;  // per LT row: where encode() finds its symbol
  std::vector<uint8_t> tail_;           // a last partial source symbol, zero padded
  std::vector<uint8_t> zero_;           // the padding symbols
};

class SourceBlockDecoder {
 public:
  // k in 1..kMaxSourceSymbols, t >= 1 (std::invalid_argument otherwise).
  SourceBlockDecoder(uint32_t k, size_t t);
  ~SourceBlockDecoder();
  SourceBlockDecoder(SourceBlockDecoder&&) noexcept = default;
  SourceBlockDecoder& operator=(SourceBlockDecoder&&) noexcept = default;

  uint32_t source_symbols() const noexcept { return k_; }
  size_t symbol_size() const noexcept { return t_; }

  // Keeps one encoding symbol (T bytes). Returns false, keeping nothing, for an ESI above
  // 2^24 - 1, one already held, a wrong size, or once the block holds as many symbols as it
  // will ever need (K' plus a margin).
  bool add(uint32_t esi, std::span<const uint8_t> symbol);
  size_t received() const noexcept { return esis_.size(); }

  // Tries to recover the block from what it holds (needs at least K symbols). True once the
  // source block is complete; further calls return true at once.
  bool decode();
  bool decoded() const noexcept { return decoded_; }
  // The K * T source bytes once decoded.
  std::span<const uint8_t> source() const noexcept { return source_; }

 private:
  uint32_t k_;
  size_t t_;
  BlockParams params_;
  uint32_t capacity_;               // most symbols kept
  std::vector<uint32_t> esis_;      // received, in arrival order
  std::vector<uint8_t> have_source_;  // per source ESI
  uint32_t source_count_ = 0;
  std::vector<uint8_t> received_;   // received symbols, back to back
  std::vector<uint8_t> source_;
  bool decoded_ = false;
};

}  // namespace corvane::fec_rq
