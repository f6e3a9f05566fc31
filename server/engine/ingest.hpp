#pragma once
// Intake of a known sender's data and repair packets, after the dispatch has decoded them
// and the protection checks have passed them: Data and Retransmit go into the sender's loss
// tracker and the session's jitter buffer and sliding-window decoder; FecSw and FecSwV2
// repairs go to the decoder; what it recovers goes into the jitter buffer.

#include <cstdint>

#include "common/transport/packet.hpp"
#include "common/transport/socket_addr.hpp"
#include "server/engine/receiver_state.hpp"

namespace corvane::receiver {

// The session whose jitter buffer the packet was new to, or null: a duplicate, or a packet
// whose number was delivered or skipped already, proves nothing about the path being alive
// (it may be a replay). The caller refreshes that session without looking it up again.
SessionState* handle_data_packet(ReceiverState& state, const transport::Packet& packet, uint8_t sender_id,
                        SenderState& sender, uint64_t now_us);

// RaptorQ block repair: the payload is checked and counted; this server has no RaptorQ
// decoder, so a well-formed packet is dropped and counted as unsupported.
void handle_fec_packet(ReceiverState& state, const transport::Packet& packet, uint8_t sender_id,
                       SenderState& sender, const transport::SocketAddr& src, uint64_t now_us);

void handle_fec_sw_packet(ReceiverState& state, const transport::Packet& packet, SenderState& sender,
                          const transport::SocketAddr& src, uint64_t now_us, bool v2);

// The live session of a sender, or null when it belongs to none.
SessionState* live_session(ReceiverState& state, const SenderState& sender);
const SessionState* live_session(const ReceiverState& state, const SenderState& sender);

}  // namespace corvane::receiver
