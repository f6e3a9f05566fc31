#pragma once
// RaptorQ block repair of one session: reading the Fec payload, the blocks of the session
// with one decoder each, and cutting a decoded block back into its chunks. Pure: the receive
// engine checks the recovered chunks against the jitter buffer, inserts them, counts and logs.
//
// A block's source symbols are the chunks of the block, each as its length (u16
// little-endian), the chunk, and zeros up to the symbol size.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/fec_rq/object.hpp"
#include "common/fec_rq/oti.hpp"

namespace corvane::receiver::fec {

inline constexpr uint16_t kRqSymbolSize = 1104;
// The most source packets a block may have: a decoder holds up to about this many symbols.
inline constexpr uint32_t kMaxRqSourceCount = 4096;
// The most blocks a session keeps; a new block beyond this evicts the oldest one.
inline constexpr size_t kMaxRqBlocks = 256;

// A Fec payload read and checked.
struct FecPayload {
  uint32_t block_id = 0;
  uint16_t source_count = 0;  // K
  fec_rq::Oti oti;
  std::span<const uint8_t> encoding_packet;  // payload ID then symbol
};

enum class FecParseStatus {
  Ok,
  Ignored,    // too short or an OTI length below 12: dropped without a log
  Malformed,  // an OTI or payload ID that cannot describe a block of this server
};

struct FecParse {
  FecParseStatus status = FecParseStatus::Ignored;
  FecPayload payload;
};

// Reads the payload: u32 block_id, u16 K, u16 oti_len (little-endian), the OTI (F 40-bit,
// reserved, T, Z, N, Al; big-endian), bytes up to 8 + oti_len skipped, then the encoding
// packet. Malformed unless: the encoding packet has a payload ID and exactly T symbol bytes,
// T is symbol_size, Z is 1 and the SBN 0, N and Al are at least 1 with T a multiple of Al and
// N at most T / Al, K is 1 to kMaxRqSourceCount and (K - 1) * T < F <= K * T. No allocation.
FecParse parse_fec_payload(std::span<const uint8_t> payload, uint16_t symbol_size) noexcept;

struct RqBlock {
  fec_rq::Oti oti;
  uint16_t source_count = 0;
  std::unique_ptr<fec_rq::ObjectDecoder> decoder;  // built with the block's first symbol
  bool done = false;
  uint64_t order = 0;  // creation order, for eviction
};

struct RqBlockSet {
  std::map<uint32_t, RqBlock> blocks;
  uint16_t symbol_size = kRqSymbolSize;
  uint16_t last_source_count = 0;  // K of the latest Fec packet with K != 0
  uint64_t next_order = 0;
  uint64_t evicted = 0;       // blocks dropped undecoded to bound the table
  uint64_t inconsistent = 0;  // packets whose OTI or K differ from their block's decoder
  // Raised by the receive engine:
  uint64_t blocks_decoded = 0;     // blocks the decoder completed
  uint64_t blocks_discarded = 0;   // decoded blocks not used (numbering unproven or disagreeing)
  uint64_t packets_recovered = 0;  // chunks inserted from used blocks
};

// Finds or creates the block's entry and stores the OTI and K in it (K becomes
// last_source_count when not 0). Returns false, changing nothing, when the block already has
// a decoder built for another OTI or K: its symbols cannot be mixed.
bool register_block(RqBlockSet& set, uint32_t block_id, const fec_rq::Oti& oti, uint16_t source_count);

// What a decoded block yields.
struct DecodedBlock {
  std::vector<Bytes> chunks;  // in block order, at most K
  bool corrupt = false;       // a symbol carried a length beyond the symbol: nothing usable
};

// Gives the encoding packet (at least 4 bytes) to the block's decoder, creating it first.
// Returns the block's chunks when this packet completes it; nothing otherwise, and nothing
// for every packet of a block already decoded.
std::optional<DecodedBlock> decode_block(RqBlockSet& set, uint32_t block_id, std::span<const uint8_t> packet);

// Removes the blocks whose packets all lie behind next_seq (nothing while last_source_count
// is 0): block b of K packets holds the numbers b * K + i (wrapping, with its own K), and it
// is behind when the last of them comes before next_seq in serial-number order, across the
// wrap of the numbers and of the block counter alike. The client numbers its blocks per path,
// so a block whose numbers lie behind could only be matched against packets already gone.
void trim_blocks(RqBlockSet& set, uint32_t next_seq);

}  // namespace corvane::receiver::fec
