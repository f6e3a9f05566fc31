#include "server/stream/fec_rq_repair.hpp"

#include <algorithm>

#include "common/byte_io.hpp"
#include "common/config/interfaces.hpp"
#include "server/stream/jitter_buffer.hpp"

namespace corvane::receiver::fec {

// The client refuses FEC blocks larger than this server decodes.
static_assert(kMaxRqSourceCount == config::kMaxFecBlockSize);

FecParse parse_fec_payload(std::span<const uint8_t> p, uint16_t symbol_size) noexcept {
  FecParse out;
  if (p.size() < 8) return out;
  const uint16_t oti_len = load_le16(&p[6]);
  if (oti_len < 12 || p.size() < size_t(8) + oti_len) return out;
  FecPayload& f = out.payload;
  f.block_id = load_le32(&p[0]);
  f.source_count = load_le16(&p[4]);
  f.oti = *fec_rq::parse_oti(p.subspan(8, 12));
  f.encoding_packet = p.subspan(size_t(8) + oti_len);
  out.status = FecParseStatus::Malformed;
  const fec_rq::Oti& o = f.oti;
  if (f.encoding_packet.size() < fec_rq::kPayloadIdSize) return out;
  if (o.symbol_size == 0 || o.symbol_size != symbol_size || o.source_blocks == 0) return out;
  if (f.encoding_packet[0] >= o.source_blocks) return out;
  // Only what this server's blocks can be: one source block of K whole symbols.
  if (f.encoding_packet.size() != fec_rq::kPayloadIdSize + o.symbol_size) return out;
  if (o.source_blocks != 1 || fec_rq::oti_error(o)) return out;
  const uint64_t k = f.source_count;
  if (k == 0 || k > kMaxRqSourceCount) return out;
  if (o.transfer_length <= (k - 1) * o.symbol_size || o.transfer_length > k * o.symbol_size) return out;
  out.status = FecParseStatus::Ok;
  return out;
}

bool register_block(RqBlockSet& set, uint32_t block_id, const fec_rq::Oti& oti, uint16_t source_count) {
  auto it = set.blocks.find(block_id);
  if (it == set.blocks.end()) {
    if (set.blocks.size() >= kMaxRqBlocks) {
      auto oldest = std::min_element(set.blocks.begin(), set.blocks.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      if (!oldest->second.done) ++set.evicted;
      set.blocks.erase(oldest);
    }
    it = set.blocks.emplace(block_id, RqBlock{}).first;
    it->second.order = set.next_order++;
  } else if (it->second.decoder && (it->second.oti != oti || it->second.source_count != source_count)) {
    ++set.inconsistent;
    return false;
  }
  it->second.oti = oti;
  it->second.source_count = source_count;
  if (source_count != 0) set.last_source_count = source_count;
  return true;
}

std::optional<DecodedBlock> decode_block(RqBlockSet& set, uint32_t block_id, std::span<const uint8_t> packet) {
  auto it = set.blocks.find(block_id);
  if (it == set.blocks.end() || it->second.done) return std::nullopt;
  RqBlock& block = it->second;
  if (!block.decoder) block.decoder = std::make_unique<fec_rq::ObjectDecoder>(block.oti);
  if (!block.decoder->add(packet)) return std::nullopt;
  block.done = true;
  const std::vector<uint8_t> data = block.decoder->data();
  block.decoder.reset();  // a decoded block keeps only its done flag
  DecodedBlock out;
  const size_t t = set.symbol_size;
  for (size_t at = 0, i = 0; at < data.size() && i < block.source_count; at += t, ++i) {
    const size_t piece = std::min(t, data.size() - at);
    if (piece < 2 || size_t(load_le16(&data[at])) > piece - 2) {
      out.corrupt = true;
      out.chunks.clear();
      return out;
    }
    out.chunks.push_back(Bytes::copy_from(std::span(data).subspan(at + 2, load_le16(&data[at]))));
  }
  return out;
}

void trim_blocks(RqBlockSet& set, uint32_t next_seq) {
  if (set.last_source_count == 0) return;
  for (auto it = set.blocks.begin(); it != set.blocks.end();) {
    // Its packets take the numbers b * K + i (wrapping); it can yield nothing once the last of
    // them lies behind the delivery point. Compared as numbers, not as block counters: b * K
    // wraps every 2^32 / K blocks, which a counter compared with next_seq / K does not see.
    const uint32_t k = it->second.source_count != 0 ? it->second.source_count : set.last_source_count;
    const uint32_t last = it->first * k + (k - 1);
    if (jitter_buffer::seq_precedes(last, next_seq)) it = set.blocks.erase(it);
    else ++it;
  }
}

}  // namespace corvane::receiver::fec
