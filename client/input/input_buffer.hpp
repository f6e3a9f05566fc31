#pragma once
// The input side's receive buffer: the socket or file writes into free room at the end of a
// block, and each chunk is then handed on as a slice of that block, so the bytes are never
// copied between the source and the input channel. A block is released when the last chunk
// cut from it is gone; a new one is started when the room left is too small for the next
// receive.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"

namespace corvane::input_handler {

class ReceiveBuffer {
 public:
  // `block_bytes`: the size of each new block (at least the largest room ever asked for
  // pays off; a larger request gets a block of its own size).
  explicit ReceiveBuffer(size_t block_bytes);

  // Writable room of at least `min_bytes` bytes; whatever was written there and not taken
  // is overwritten by the next receive.
  std::span<uint8_t> room(size_t min_bytes);

  // The first `n` bytes of the room (n <= its size) as an immutable chunk; the room moves
  // past them.
  Bytes take(size_t n);

 private:
  void start_block(size_t bytes);

  size_t block_bytes_;
  Bytes block_;              // keeps the current block alive; chunks are slices of it
  uint8_t* write_ = nullptr;  // the current block's bytes, writable until handed out
  size_t used_ = 0;           // bytes of the current block already handed out
};

}  // namespace corvane::input_handler
