#include "server/engine/ingest.hpp"

#include <algorithm>
#include <utility>

#include "common/byte_io.hpp"
#include "common/log.hpp"
#include "common/transport/payloads.hpp"
#include "server/stream/fec_sw_repair.hpp"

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
    if (jb.insert(BufferedPacket{std::move(r.chunk), now_us, r.seq}) == InsertOutcome::Inserted)
      jb.note_arrival(n, now_us);
  }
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

bool handle_data_packet(ReceiverState& state, const transport::Packet& packet, uint8_t sender_id,
                        SenderState& sender, uint64_t now_us) {
  bool fresh = false;
  const bool retransmit = packet.packet_type == transport::PacketType::Retransmit;
  ++sender.rate_packets;
  if (retransmit) ++sender.rate_retransmits;

  const transport::ChunkView view = transport::split_path_seq(packet.payload, packet.flags);
  sender.loss.record_data(
      {packet.seq, packet.timestamp_us, now_us, packet.flags, view.path_seq});

  if (SessionState* session = live_session(state, sender)) {
    jitter_buffer::JitterBuffer& jb = session->jb;
    const uint64_t n = view.chunk.size();
    switch (jb.insert(BufferedPacket{view.chunk, now_us, packet.seq})) {
      case InsertOutcome::Late:
        jb.note_late_from(sender_id);
        break;
      case InsertOutcome::Duplicate:
        break;
      case InsertOutcome::Inserted:
        fresh = true;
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

  if (retransmit) {
    ++sender.retransmits_total;
    LOG_DEBUG(kLogTarget, "Received retransmitted packet", {{"sender_id", sender_id}, {"seq", packet.seq}});
  }
  return fresh;
}

void handle_fec_packet(ReceiverState& state, const transport::Packet& packet, uint8_t sender_id,
                       SenderState& sender, const transport::SocketAddr& src, uint64_t /*now_us*/) {
  ++sender.fec_rx_total;
  const auto p = packet.payload.span();
  if (p.size() < 8) return;
  if (live_session(state, sender) == nullptr) {
    ++state.drops.no_session;
    return;
  }
  const uint16_t oti_len = load_le16(&p[6]);
  if (oti_len < 12 || p.size() < size_t(8) + oti_len) return;
  const size_t id_at = size_t(8) + oti_len;  // payload ID, then the symbol
  const uint16_t t = uint16_t((p[14] << 8) | p[15]);
  const uint8_t z = p[16];
  const bool malformed = p.size() - id_at < 4 || t == 0 || t != kSymbolSize || z == 0 || p[id_at] >= z;
  if (malformed) {
    const std::string addr = src.to_string();
    LOG_WARN_LIMITED(kLogTarget, "malformed FEC packet — dropping", {{"src_addr", log::display(addr)}});
    state.counters->malformed_fec_oti.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++state.drops.unsupported_fec;
  LOG_DEBUG_LIMITED(kLogTarget, "RaptorQ repair not supported by this server — dropping",
            {{"sender_id", sender_id}, {"block_id", load_le32(&p[0])}});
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
}

}  // namespace corvane::receiver
