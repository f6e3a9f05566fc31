#include "server/engine/ingest.hpp"

#include <algorithm>
#include <utility>

#include "common/byte_io.hpp"
#include "common/log.hpp"
#include "common/transport/payloads.hpp"
#include "server/stream/fec_rq_repair.hpp"
#include "server/stream/fec_sw_repair.hpp"
#include "server/engine/periodic.hpp"

namespace corvane::receiver {
namespace {

using jitter_buffer::BufferedPacket;
using jitter_buffer::InsertOutcome;

// Packets the sliding-window decoder rebuilt: each goes into the buffer unless the buffer
// holds it already or its place has been delivered or skipped.
void insert_recovered(SessionState& session, SenderState& sender, std::vector<fec_sw::Recovered> recovered,
                      uint64_t now_us) {
  jitter_buffer::JitterBuffer& jb = session.jb;
  for (fec_sw::Recovered& r : recovered) {
    if (jb.holds(r.seq)) continue;
    const bool started = jb.total_delivered() != 0;
    if (started && jitter_buffer::seq_precedes(r.seq, jb.next_delivery_seq())) continue;
    sender.loss.mark_received(r.seq);
    const uint64_t n = r.chunk.size();
    if (jb.insert(BufferedPacket{std::move(r.chunk), now_us, r.seq}) == InsertOutcome::Inserted) {
      jb.note_arrival(n, now_us);
      session.hole_lateness.on_filled(r.seq);
    }
  }
}

// A decoded RaptorQ block: chunk i belongs at block_id * K + i only if the sender numbered its
// blocks along the stream, which nothing in the packet proves. So the block is used only when
// the buffer holds at least one of its chunks at that number with the same bytes and none
// with other bytes; then its missing chunks go in like any recovered packet. Otherwise
// (including a block of one chunk, which can match nothing else) the block is discarded and
// counted. Returns whether the block was used.
bool insert_recovered_block(SessionState& session, SenderState& sender, uint32_t block_id, uint16_t k,
                            fec::DecodedBlock block, uint64_t now_us) {
  jitter_buffer::JitterBuffer& jb = session.jb;
  fec::RqBlockSet& rq = session.rq_decoders;
  const uint32_t base = block_id * uint32_t(k);  // wraps
  size_t matching = 0;
  bool disagrees = block.corrupt;
  for (uint32_t i = 0; i < block.chunks.size() && !disagrees; ++i) {
    if (const BufferedPacket* held = jb.find(base + i)) {
      if (held->payload == block.chunks[i]) ++matching;
      else disagrees = true;
    }
  }
  if (disagrees || matching == 0 || block.chunks.size() < 2) {
    ++rq.blocks_discarded;
    return false;
  }
  for (uint32_t i = 0; i < block.chunks.size(); ++i) {
    const uint32_t seq = base + i;
    if (jb.holds(seq)) continue;
    const bool started = jb.total_delivered() != 0;
    if (started && jitter_buffer::seq_precedes(seq, jb.next_delivery_seq())) continue;
    sender.loss.mark_received(seq);
    const uint64_t n = block.chunks[i].size();
    if (jb.insert(BufferedPacket{std::move(block.chunks[i]), now_us, seq}) == InsertOutcome::Inserted) {
      jb.note_arrival(n, now_us);
      session.hole_lateness.on_filled(seq);
      ++rq.packets_recovered;
    }
  }
  return true;
}

}  // namespace

const SessionState* live_session(const ReceiverState& state, const SenderState& sender) {
  if (sender.session_id == 0) return nullptr;
  const auto it = state.sessions.find(sender.session_id);
  return it == state.sessions.end() ? nullptr : &it->second;
}

SessionState* live_session(ReceiverState& state, const SenderState& sender) {
  return const_cast<SessionState*>(live_session(std::as_const(state), sender));
}

SessionState* handle_data_packet(ReceiverState& state, const transport::Packet& packet, uint8_t sender_id,
                                 SenderState& sender, uint64_t now_us) {
  SessionState* fresh = nullptr;
  const bool retransmit = packet.packet_type == transport::PacketType::Retransmit;
  ++sender.rate_packets;
  if (retransmit) ++sender.rate_retransmits;

  const transport::ChunkView view = transport::split_path_seq(packet.payload, packet.flags);
  sender.loss.record_data(
      {packet.seq, packet.timestamp_us, now_us, packet.flags, view.path_seq});

  SessionState* session = live_session(state, sender);
  if (session != nullptr) {
    if (retransmit) session->resent = true;
    jitter_buffer::JitterBuffer& jb = session->jb;
    const uint64_t n = view.chunk.size();
    const InsertOutcome outcome = jb.insert(BufferedPacket{view.chunk, now_us, packet.seq});
    if (!retransmit) {
      session->hole_lateness.on_original(packet.seq, now_us, outcome == InsertOutcome::Duplicate);
    } else if (outcome == InsertOutcome::Inserted) {
      session->hole_lateness.on_filled(packet.seq);
    }
    switch (outcome) {
      case InsertOutcome::Late:
        jb.note_late_from(sender_id);
        break;
      case InsertOutcome::Duplicate:
        break;
      case InsertOutcome::Inserted:
        fresh = session;
        session->data_received = true;
        jb.note_arrival(n, now_us);
        // A chunk longer than a symbol carries was never combined by an encoder; the
        // decoder refuses it and the packet is still delivered.
        if (session->sw_decoder.add_source(packet.seq, view.chunk.span()))
          insert_recovered(*session, sender, session->sw_decoder.recover(), now_us);
        break;
    }
  } else {
    ++state.drops.no_session;
  }
  // Its delay sample and its arrival may have shortened the Nack and drain intervals.
  note_pass_due_after_ingest(state, sender, session);

  if (retransmit) {
    ++sender.retransmits_total;
    LOG_DEBUG(kLogTarget, "Received retransmitted packet", {{"sender_id", sender_id}, {"seq", packet.seq}});
  }
  return fresh;
}

void handle_fec_packet(ReceiverState& state, const transport::Packet& packet, uint8_t sender_id,
                       SenderState& sender, const transport::SocketAddr& src, uint64_t now_us) {
  ++sender.fec_rx_total;
  const auto p = packet.payload.span();
  if (p.size() < 8) return;
  SessionState* session = live_session(state, sender);
  if (session == nullptr) {
    ++state.drops.no_session;
    return;
  }
  fec::RqBlockSet& rq = session->rq_decoders;
  // Every check runs before a decoder or any symbol storage exists.
  const fec::FecParse parsed = fec::parse_fec_payload(p, rq.symbol_size);
  if (parsed.status == fec::FecParseStatus::Ignored) return;
  if (parsed.status == fec::FecParseStatus::Malformed) {
    const std::string addr = src.to_string();
    LOG_WARN_LIMITED(kLogTarget, "malformed FEC packet — dropping", {{"src_addr", log::display(addr)}});
    state.counters->malformed_fec_oti.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const fec::FecPayload& f = parsed.payload;
  if (!fec::register_block(rq, f.block_id, f.oti, f.source_count)) return;
  std::optional<fec::DecodedBlock> decoded = fec::decode_block(rq, f.block_id, f.encoding_packet);
  if (!decoded) return;
  ++rq.blocks_decoded;
  const bool used = insert_recovered_block(*session, sender, f.block_id, f.source_count, std::move(*decoded), now_us);
  note_pass_due_after_ingest(state, sender, session);
  if (used)
    LOG_DEBUG(kLogTarget, "FEC recovered block",
              {{"sender_id", sender_id}, {"block_id", f.block_id}, {"source_count", f.source_count}});
  else
    LOG_DEBUG_LIMITED(kLogTarget, "FEC block discarded: its numbering does not match the packets held",
              {{"sender_id", sender_id}, {"block_id", f.block_id}, {"source_count", f.source_count}});
}

void handle_fec_sw_packet(ReceiverState& state, const transport::Packet& packet, SenderState& sender,
                          const transport::SocketAddr& src, uint64_t now_us, bool v2) {
  ++sender.fec_rx_total;
  SessionState* session = live_session(state, sender);
  if (session == nullptr) {
    ++state.drops.no_session;
    return;
  }
  auto repair = v2 ? parse_fec_sw_v2(packet.payload, kSymbolSize) : parse_fec_sw(packet.payload, kSymbolSize);
  if (!repair) {
    const std::string addr = src.to_string();
    const std::string e = to_string(repair.error());
    LOG_WARN_LIMITED(kLogTarget, v2 ? "malformed FecSwV2 payload — dropping" : "malformed FecSw payload — dropping",
             {{"src_addr", log::display(addr)}, {"e", log::display(e)}});
    state.counters->malformed_fec_sw.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  session->sw_decoder.add_repair(*repair);
  insert_recovered(*session, sender, session->sw_decoder.recover(), now_us);
  note_pass_due_after_ingest(state, sender, session);
}

}  // namespace corvane::receiver
