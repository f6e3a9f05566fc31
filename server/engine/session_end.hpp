#pragma once
// The end of a path's membership (SessionEnd, administrative kick) and the final flush of a
// session.

#include <cstdint>
#include <span>
#include <string_view>

#include "server/engine/receiver_state.hpp"

namespace corvane::receiver {

// A Control packet of a known sender that is neither a Handshake nor a HandshakeAuth; only
// SessionEnd (sub-kind 3) acts. The last member leaving starts the session's grace period.
void handle_session_end(ReceiverState& state, std::span<const uint8_t> payload, uint8_t sender_id,
                        SenderState& sender, uint64_t now_us);

// Logs what a member received over its life in the session (`message` names the occasion).
void log_sender_stats(std::string_view message, uint8_t sender_id, uint64_t session_id, const SenderState& sender);

// Hands everything the session's jitter buffer still holds to its output, in stream order and
// without evicting, then closes the output. The session must already be out of the table.
// Returns the number of packets handed over.
// Its CSV logs are flushed and closed.
uint64_t flush_session(SessionState&& session, uint64_t session_id, CsvLogs& csv);

// Administrative kick: detaches every member and starts the grace period when none runs.
// False when the session does not exist.
bool kick_session(ReceiverState& state, uint64_t session_id, uint64_t now_us);

}  // namespace corvane::receiver
