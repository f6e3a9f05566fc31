#pragma once
// The periodic pass of the receive engine, run by the main loop after every datagram and
// every 50 ms tick with the pass time: per sender its Feedback, congestion evaluation, Nack
// and rates; the CongestionState packets of each session over its best path; per session
// the jitter-buffer delivery into its output; and, at most every 100 ms, the housekeeping.
// Every step carries its own gate, so a pass with nothing due costs a few comparisons per
// sender and session.
//
// Only senders that belong to a live session are sent Feedback, Nack or CongestionState:
// a path the server has dropped hears nothing, so its client's watchdog re-handshakes.

#include <cstdint>

#include "server/engine/receiver_state.hpp"

namespace corvane::receiver {

void periodic_pass(ReceiverState& state, uint64_t now_us);

// The main loop's form: runs the pass only when one of its steps can be due, so a datagram
// that makes nothing due costs one comparison instead of a walk over every sender and
// session. Returns whether it ran. Each pass notes the earliest time a step can be due
// (state.pass_due_us); what changes that between passes must say so:
//   - a data or repair packet, whose arrival can shorten its path's Nack interval (round-trip
//     estimate) and its session's drain interval: note_pass_due_after_ingest();
//   - a handshake, a session end, a new sender, an admin command: clear_pass_gate().
bool periodic_pass_if_due(ReceiverState& state, uint64_t now_us);
// The delivery step pushes into a session's output without waking its writer: the main loop
// wakes the writers owed a wake-up once state.scratch.outputs_wake_due_us has come, at most
// kOutputWakeDelayUs after the first push that owed one. A busy server delivers every
// session's packets a few at a time, thousands of times a second; woken for each delivery,
// the writers' threads spent more on their wake-ups than the engine on the packets. Now a
// writer takes up to a millisecond of deliveries at once.
inline constexpr uint64_t kOutputWakeDelayUs = 1000;
void wake_outputs(ReceiverState& state);
void clear_pass_gate(ReceiverState& state) noexcept;
void note_pass_due_after_ingest(ReceiverState& state, const SenderState& sender, const SessionState* session) noexcept;

// Session timeouts, grace expiry, pruning of silent members and of idle detached senders.
// Called by periodic_pass when 100 ms or more have passed since the last run.
void housekeeping(ReceiverState& state, uint64_t now_us);

}  // namespace corvane::receiver
