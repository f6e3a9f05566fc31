#include "client/input/input_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

namespace corvane::input_handler {

ReceiveBuffer::ReceiveBuffer(size_t block_bytes) : block_bytes_(std::max<size_t>(block_bytes, 1)) {}

void ReceiveBuffer::start_block(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  // Moving a vector keeps its heap storage, so this pointer stays valid inside the block.
  // The elements are not const objects; bytes are written here only before they are
  // handed out by take(), and never after.
  write_ = v.data();
  block_ = Bytes(std::move(v));
  used_ = 0;
}

std::span<uint8_t> ReceiveBuffer::room(size_t min_bytes) {
  if (write_ == nullptr || block_.size() - used_ < min_bytes) start_block(std::max(block_bytes_, min_bytes));
  return {write_ + used_, block_.size() - used_};
}

Bytes ReceiveBuffer::take(size_t n) {
  assert(write_ != nullptr && n <= block_.size() - used_ && "take() only hands out bytes of the room");
  Bytes chunk = block_.slice(used_, n);
  used_ += n;
  return chunk;
}

}  // namespace corvane::input_handler
