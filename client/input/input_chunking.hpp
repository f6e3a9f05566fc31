#pragma once
// How the input side cuts what its source delivers into chunks. A chunk is what one Data
// packet carries, so it never exceeds the chunk size; a UDP datagram becomes one chunk, or,
// when it is a longer run of whole 188-byte transport-stream packets (encoders commonly send
// seven per datagram), several chunks of whole TS packets, so nothing of a valid stream is
// lost to the size limit. Pure: sizes in, plan out.

#include <cstddef>
#include <cstdint>

namespace corvane::input_handler {

inline constexpr size_t kTsPacketBytes = 188;

// The input side's chunk size for a configured `mtu`: a chunk must fit a FEC source symbol
// together with its 2-byte length prefix, so at most 1102 bytes.
size_t input_chunk_size(uint64_t mtu) noexcept;

// What to do with one received datagram of n bytes.
struct ChunkPlan {
  enum class Kind : uint8_t {
    Empty,     // n = 0: ignored without a log line
    Whole,     // n <= chunk size: one chunk
    Split,     // cut into count() chunks of piece_bytes, the last one shorter
    Oversize,  // too long and not whole TS packets (or no TS packet fits a chunk): dropped
  };
  Kind kind = Kind::Empty;
  size_t total_bytes = 0;
  size_t piece_bytes = 0;  // the length of every chunk but the last

  size_t count() const noexcept;                 // chunks to send (0 for Empty and Oversize)
  size_t length_of(size_t index) const noexcept;  // length of chunk `index` < count()
};

ChunkPlan plan_datagram(size_t n, size_t chunk_size) noexcept;

}  // namespace corvane::input_handler
