#pragma once
// Byte buffers of one size, reused. A holder takes a buffer no one else holds, fills it and
// shares it (Bytes::share) with whoever keeps the bytes; the buffer is free again when its
// last other holder lets go, on whatever thread that happens, and the pool sees that when its
// own reference is the only one left. The pool grows to what is in flight and keeps that size,
// so a steady stream of buffers costs no allocation. One owner takes from a pool (it is not
// shared between threads); the buffers it hands out may be released anywhere.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane {

class BufferPool {
 public:
  using Buffer = std::shared_ptr<std::vector<uint8_t>>;

  explicit BufferPool(size_t buffer_bytes) : buffer_bytes_(buffer_bytes) {}

  // A buffer of buffer_bytes() no one else holds. Its bytes are what the last user left.
  Buffer take() {
    for (size_t i = 0; i < kProbe && !slots_.empty(); ++i) {
      Buffer& b = slots_[cursor_];
      cursor_ = cursor_ + 1 == slots_.size() ? 0 : cursor_ + 1;
      if (b.use_count() == 1) {
        // Pairs with the release of the last other holder's drop: its reads of the bytes
        // happen before this owner writes new ones.
        std::atomic_thread_fence(std::memory_order_acquire);
        return b;
      }
    }
    slots_.push_back(std::make_shared<std::vector<uint8_t>>(buffer_bytes_));
    return slots_.back();
  }
  size_t size() const noexcept { return slots_.size(); }
  size_t buffer_bytes() const noexcept { return buffer_bytes_; }

 private:
  // Slots a take looks at before it grows the pool.
  static constexpr size_t kProbe = 8;

  std::vector<Buffer> slots_;
  size_t cursor_ = 0;
  size_t buffer_bytes_;
};

}  // namespace corvane
