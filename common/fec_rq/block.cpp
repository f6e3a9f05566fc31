#include "common/fec_rq/block.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/fec_rq/gf256.hpp"

namespace corvane::fec_rq {
namespace {

BlockParams checked_params(uint32_t k, size_t t) {
  auto p = block_params(k);
  if (!p || t == 0) throw std::invalid_argument("RaptorQ block needs 1..56403 source symbols of at least 1 byte");
  return *p;
}

// Sums the intermediate symbols of internal id x into out, in one pass over out.
void lt_encode(const Plan& plan, const uint8_t* slots, size_t t, uint32_t x, uint8_t* out) noexcept {
  // At most W - 2 LT columns (Deg is capped) plus the P1 walk: a symbol names few columns,
  // but sum them in batches so that no degree can overrun the list.
  const uint8_t* srcs[64];
  size_t n = 0;
  bool first = true;
  for_each_lt_column(plan.params(), x, [&](uint32_t col) {
    srcs[n++] = slots + size_t(plan.slot_of(col)) * t;
    if (n == std::size(srcs)) {
      gf256::add_many(srcs, n, out, t, first);
      first = false;
      n = 0;
    }
  });
  if (n != 0 || first) gf256::add_many(srcs, n, out, t, first);
}

// Symbol storage of finished decoders, kept per thread for the next ones: a block's
// buffers are large, and fresh ones would cost a page fault per page on every block.
class BufferPool {
 public:
  std::vector<uint8_t> take() {
    if (free_.empty()) return {};
    std::vector<uint8_t> v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void give(std::vector<uint8_t>&& v) {
    if (v.capacity() == 0 || free_.size() >= kKept) return;
    v.clear();
    free_.push_back(std::move(v));
  }
  static BufferPool& local() {
    thread_local BufferPool pool;
    return pool;
  }

 private:
  static constexpr size_t kKept = 8;
  std::vector<std::vector<uint8_t>> free_;
};

std::vector<uint32_t> encoding_ids(const BlockParams& p) {
  std::vector<uint32_t> isis(p.k_prime);
  for (uint32_t i = 0; i < p.k_prime; ++i) isis[i] = i;
  return isis;
}

}  // namespace

Plan build_encoding_plan(const BlockParams& params) {
  auto plan = Plan::build(params, encoding_ids(params));
  // The systematic indices are chosen so that these rows always determine the block.
  if (!plan) throw std::logic_error("RaptorQ encoding plan not solvable");
  return std::move(*plan);
}

std::shared_ptr<const Plan> PlanCache::encoding_plan(const BlockParams& params) {
  {
    std::lock_guard lock(mu_);
    auto it = plans_.find(params.k_prime);
    if (it != plans_.end()) return it->second;
  }
  auto plan = std::make_shared<const Plan>(build_encoding_plan(params));
  std::lock_guard lock(mu_);
  return plans_.emplace(params.k_prime, std::move(plan)).first->second;
}

void PlanCache::clear() {
  std::lock_guard lock(mu_);
  plans_.clear();
}

size_t PlanCache::size() const {
  std::lock_guard lock(mu_);
  return plans_.size();
}

PlanCache& PlanCache::shared() {
  static PlanCache cache;
  return cache;
}

SourceBlockEncoder::SourceBlockEncoder(uint32_t k, size_t t, PlanCache* cache) : k_(k), t_(t) {
  const BlockParams p = checked_params(k, t);
  plan_ = cache ? cache->encoding_plan(p) : std::make_shared<const Plan>(build_encoding_plan(p));
  slots_.assign(size_t(plan_->slots()) * t_, 0);
  inputs_.assign(p.k_prime, nullptr);
  tail_.assign(t_, 0);
  zero_.assign(t_, 0);
}

void SourceBlockEncoder::encode(std::span<const uint8_t> source) noexcept {
  const BlockParams& p = plan_->params();
  const size_t n = std::min(source.size(), size_t(k_) * t_);
  std::memset(slots_.data(), 0, size_t(p.s + p.h) * t_);
  // The plan reads the source symbols where they are; only a last partial one is padded.
  const size_t full = n / t_;
  uint32_t i = 0;
  for (; i < full; ++i) inputs_[i] = source.data() + size_t(i) * t_;
  if (n % t_ != 0) {
    std::memcpy(tail_.data(), source.data() + full * t_, n % t_);
    std::memset(tail_.data() + n % t_, 0, t_ - n % t_);
    inputs_[i++] = tail_.data();
  }
  for (; i < p.k_prime; ++i) inputs_[i] = zero_.data();
  plan_->apply(slots_.data(), t_, inputs_.data());
}

void SourceBlockEncoder::symbol(uint32_t esi, uint8_t* out) const noexcept {
  const uint32_t isi = esi < k_ ? esi : esi + (plan_->params().k_prime - k_);
  lt_encode(*plan_, slots_.data(), t_, isi, out);
}

SourceBlockDecoder::SourceBlockDecoder(uint32_t k, size_t t) : k_(k), t_(t), params_(checked_params(k, t)) {
  capacity_ = params_.k_prime + std::max<uint32_t>(32, params_.k_prime / 8);
  have_source_.assign(k_, 0);
}

SourceBlockDecoder::~SourceBlockDecoder() {
  BufferPool& pool = BufferPool::local();
  pool.give(std::move(received_));
  pool.give(std::move(source_));
}

bool SourceBlockDecoder::add(uint32_t esi, std::span<const uint8_t> symbol) {
  if (decoded_ || esi > kMaxEsi || symbol.size() != t_ || esis_.size() >= capacity_) return false;
  if (esi < k_) {
    if (have_source_[esi]) return false;
  } else if (std::find(esis_.begin(), esis_.end(), esi) != esis_.end()) {
    return false;
  }
  // Storage grows with what arrives (a block announced large but sent little stays small).
  if (received_.capacity() == 0) received_ = BufferPool::local().take();
  esis_.push_back(esi);
  received_.insert(received_.end(), symbol.begin(), symbol.end());
  if (esi < k_) {
    have_source_[esi] = 1;
    ++source_count_;
  }
  return true;
}

bool SourceBlockDecoder::decode() {
  if (decoded_) return true;
  if (esis_.size() < k_) return false;
  std::optional<Plan> plan;
  if (source_count_ < k_) {
    // Rows: the padding symbols (known zeros), then every symbol received.
    const uint32_t pad = params_.k_prime - k_;
    std::vector<uint32_t> isis;
    isis.reserve(pad + esis_.size());
    for (uint32_t i = k_; i < params_.k_prime; ++i) isis.push_back(i);
    for (uint32_t esi : esis_) isis.push_back(esi < k_ ? esi : esi + pad);
    plan = Plan::build(params_, isis);
    if (!plan) return false;
  }
  source_ = BufferPool::local().take();
  source_.assign(size_t(k_) * t_, 0);
  for (size_t i = 0; i < esis_.size(); ++i)
    if (esis_[i] < k_) std::memcpy(source_.data() + size_t(esis_[i]) * t_, received_.data() + i * t_, t_);
  if (plan) {
    // The work area is the thread's, kept from block to block: a fresh one per block would
    // cost a page fault per page on every decode.
    thread_local std::vector<uint8_t> work;
    thread_local std::vector<uint8_t> zero;
    thread_local std::vector<const uint8_t*> inputs;
    if (work.size() < size_t(plan->slots()) * t_) work.resize(size_t(plan->slots()) * t_);
    if (zero.size() < t_) zero.resize(t_, 0);
    std::memset(work.data(), 0, size_t(params_.s + params_.h) * t_);
    // The plan reads the received symbols in place; the padding rows are zeros.
    inputs.assign(params_.k_prime - k_, zero.data());
    for (size_t i = 0; i < esis_.size(); ++i) inputs.push_back(received_.data() + i * t_);
    plan->apply(work.data(), t_, inputs.data());
    for (uint32_t i = 0; i < k_; ++i)
      if (!have_source_[i]) lt_encode(*plan, work.data(), t_, i, source_.data() + size_t(i) * t_);
  }
  decoded_ = true;
  BufferPool::local().give(std::move(received_));
  received_ = {};
  esis_ = {};
  return true;
}

}  // namespace corvane::fec_rq
