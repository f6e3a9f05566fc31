// The server's Fec packet path: arbitrary payloads through the checks, the block table and
// the RaptorQ decoders of one session. The input is a list of payloads (u16 length, bytes);
// a payload may instead be a genuine repair of a small block whose header fields the input
// picks, so decoding runs to the end. Nothing may crash, read out of bounds or allocate for a
// block the checks refuse; a decoded genuine block must give back its chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <map>
#include <vector>

#include "common/byte_io.hpp"
#include "common/fec/block_encoder.hpp"
#include "common/transport/payloads.hpp"
#include "server/stream/fec_rq_repair.hpp"

using namespace corvane;
using namespace corvane::receiver;
// The server's block repair, apart from the client's block encoder (corvane::fec).
namespace rxfec = corvane::receiver::fec;

namespace {

std::vector<uint8_t> chunk_for(uint32_t block_id, uint32_t i) {
  std::vector<uint8_t> c((block_id * 131 + i * 17) % 200);
  for (size_t j = 0; j < c.size(); ++j) c[j] = uint8_t(block_id ^ (i * 29) ^ j);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rxfec::RqBlockSet set;
  std::map<uint32_t, bool> mixed;  // block ids that got a payload not made by the encoder
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint16_t len = load_le16(data + pos);
    pos += 2;
    std::vector<uint8_t> payload;
    uint32_t genuine_block = UINT32_MAX;
    uint32_t genuine_k = 0;
    if (len & 0x8000) {
      // A genuine repair: block id and K (1..6) from the length word, ESI offset next.
      genuine_block = (len >> 4) & 0x7;
      genuine_k = 1 + (len & 0xf) % 6;
      const uint32_t esi_off = pos < size ? data[pos++] % 8 : 0;
      corvane::fec::BlockEncoder enc(genuine_k, 255);
      enc.set_next_block_id(genuine_block);
      std::optional<corvane::fec::FecBlockOutput> out;
      for (uint32_t i = 0; i < genuine_k; ++i) out = enc.push(chunk_for(genuine_block, i));
      const auto& p = out->packets.at(esi_off % out->packets.size());
      const transport::RaptorqOti oti{out->oti.transfer_length, out->oti.symbol_size, out->oti.source_blocks,
                                      out->oti.sub_blocks, out->oti.alignment};
      payload = transport::encode_fec_repair(genuine_block, uint16_t(genuine_k), oti, p[0],
                                             (uint32_t(p[1]) << 16) | (p[2] << 8) | p[3], std::span(p).subspan(4));
    } else {
      const size_t n = std::min<size_t>(len, size - pos);
      payload.assign(data + pos, data + pos + n);
      pos += n;
    }
    const rxfec::FecParse parsed = rxfec::parse_fec_payload(payload, rxfec::kRqSymbolSize);
    if (parsed.status != rxfec::FecParseStatus::Ok) continue;
    const rxfec::FecPayload& f = parsed.payload;
    if (!rxfec::register_block(set, f.block_id, f.oti, f.source_count)) continue;
    if (f.block_id != genuine_block) mixed[f.block_id] = true;
    const auto decoded = rxfec::decode_block(set, f.block_id, f.encoding_packet);
    // A block fed nothing but genuine repairs must decode to exactly its chunks.
    if (decoded && !mixed[f.block_id]) {
      if (decoded->corrupt || decoded->chunks.size() != genuine_k) abort();
      for (uint32_t i = 0; i < genuine_k; ++i)
        if (decoded->chunks[i] != Bytes(chunk_for(genuine_block, i))) abort();
    }
    if (set.blocks.size() > rxfec::kMaxRqBlocks) abort();
    if (pos < size && data[pos] == 0xff) rxfec::trim_blocks(set, uint32_t(pos) * 2);
  }
  return 0;
}
