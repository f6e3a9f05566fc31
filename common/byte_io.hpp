#pragma once
// Little- and big-endian integer access on byte spans. Every reader checks its bounds
// through the caller (who checks the length first); the helpers themselves never read
// past the span they are given because they take fixed offsets the caller validated.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace corvane {

inline uint16_t load_le16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) noexcept {
  return uint64_t(load_le32(p)) | (uint64_t(load_le32(p + 4)) << 32);
}
inline float load_le_f32(const uint8_t* p) noexcept { return std::bit_cast<float>(load_le32(p)); }

inline void store_le16(uint8_t* p, uint16_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_le_f32(uint8_t* p, float v) noexcept { store_le32(p, std::bit_cast<uint32_t>(v)); }
inline void store_be64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Appends fields to a byte vector in wire order.
class ByteWriter {
 public:
  explicit ByteWriter(size_t reserve = 0) { out_.reserve(reserve); }
  ByteWriter& u8(uint8_t v) { out_.push_back(v); return *this; }
  ByteWriter& u16(uint16_t v) { grow(2); store_le16(tail(2), v); return *this; }
  ByteWriter& u32(uint32_t v) { grow(4); store_le32(tail(4), v); return *this; }
  ByteWriter& u64(uint64_t v) { grow(8); store_le64(tail(8), v); return *this; }
  ByteWriter& f32(float v) { grow(4); store_le_f32(tail(4), v); return *this; }
  ByteWriter& bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); return *this; }
  ByteWriter& zeros(size_t n) { out_.resize(out_.size() + n, 0); return *this; }
  size_t size() const noexcept { return out_.size(); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void grow(size_t n) { out_.resize(out_.size() + n); }
  uint8_t* tail(size_t n) { return out_.data() + out_.size() - n; }
  std::vector<uint8_t> out_;
};

}  // namespace corvane
