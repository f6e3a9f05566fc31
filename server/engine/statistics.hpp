#pragma once
// The statistics step of the receive engine (run by the housekeeping at most every 100 ms):
// the session CSV rows, the congestion logs handed to their files, each session's delay and
// jitter extremes, and the figures published for the front ends in ServerMetricsState.

#include <cstdint>
#include <vector>

#include "server/stream/jitter_buffer.hpp"
#include "server/reports/metrics_state.hpp"
#include "server/engine/receiver_state.hpp"

namespace corvane::receiver {

void statistics_step(ReceiverState& state, uint64_t now_us);

// Fill of a session's jitter buffer in percent of its capacity, clamped to 0..255.
uint8_t jitter_buffer_pct(const jitter_buffer::JitterBuffer& jb) noexcept;

// One row per sender, in the sender table's order.
std::vector<SenderRow> sender_rows(const ReceiverState& state);
// One snapshot per session, in the session table's order.
std::vector<SessionSnapshot> session_rows(const ReceiverState& state);
// The session's members that the sender table holds, in joining order.
std::vector<SenderSnapshot> session_sender_rows(const ReceiverState& state, const SessionState& session);

// Keeps a sender's or a session's counts in the published totals before its record goes.
void retire_sender(ReceiverState& state, const SenderState& sender);
void retire_session(ReceiverState& state, const SessionState& session);

}  // namespace corvane::receiver
