#pragma once
// A cap on the connections a listener serves at once, so that no number of peers can grow
// the program's memory or tasks without bound. A connection holds a slot for its life; when
// none is free the listener closes the new connection at once.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace corvane::http {

class ConnectionCap {
 public:
  // A held slot; gives it back when destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class ConnectionCap;
    explicit Slot(std::shared_ptr<std::atomic<size_t>> c) : count_(std::move(c)) {}
    std::shared_ptr<std::atomic<size_t>> count_;
  };

  explicit ConnectionCap(size_t max) : max_(max == 0 ? 1 : max) {}

  std::optional<Slot> try_take() {
    size_t n = count_->load(std::memory_order_acquire);
    while (n < max_)
      if (count_->compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return Slot(count_);
    return std::nullopt;
  }
  size_t in_use() const noexcept { return count_->load(std::memory_order_acquire); }
  size_t max() const noexcept { return max_; }

 private:
  size_t max_;
  std::shared_ptr<std::atomic<size_t>> count_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace corvane::http
