#pragma once
// Bytes: an immutable, reference-counted byte buffer. Copies share the bytes, and a slice
// shares them too, so a packet payload can be handed from thread to thread, or cut, without
// copying.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v)
      : buf_(std::make_shared<const std::vector<uint8_t>>(std::move(v))), off_(0), len_(buf_->size()) {}

  // The first `length` bytes of a buffer shared with its other holders (a receive pool reuses
  // the buffer once nobody else holds it).
  static Bytes share(std::shared_ptr<const std::vector<uint8_t>> buf, size_t length) {
    Bytes b;
    b.len_ = buf ? std::min(length, buf->size()) : 0;
    b.buf_ = std::move(buf);
    return b;
  }

  static Bytes copy_from(std::span<const uint8_t> s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  static Bytes copy_from(std::string_view s) {
    return copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  const uint8_t* data() const noexcept { return buf_ ? buf_->data() + off_ : nullptr; }
  size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data(), len_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }  // NOLINT: implicit view
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + len_; }

  // A view of [offset, offset + length) of this buffer, sharing its storage. Out-of-range
  // arguments are clamped to the buffer.
  Bytes slice(size_t offset, size_t length = SIZE_MAX) const {
    Bytes b = *this;
    if (offset > len_) offset = len_;
    if (length > len_ - offset) length = len_ - offset;
    b.off_ = off_ + offset;
    b.len_ = length;
    return b;
  }

  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data(), b.data(), a.len_) == 0);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace corvane
