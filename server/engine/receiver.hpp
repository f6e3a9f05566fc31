#pragma once
// The receive engine's core: what happens to every datagram inside the main loop, and the
// periodic pass. No socket, no clock, no thread: the loop passes the time in, replies leave
// through each datagram's ReplyRoute, and delivered packets through each session's
// SessionOutput.
//
// How the main loop drives it (one ReceiverState, owned by the loop's task):
//
//   ReceiverState state(settings, output_opener);
//   loop:
//     datagram d off the inbound channel:
//       const uint64_t t = now_us();
//       receiver::handle_datagram(state, std::move(d), t);
//       receiver::periodic_pass(state, now_us());
//       receiver::note_loop_lag(state, now_us() - t);
//     50 ms tick:
//       const uint64_t t = now_us();
//       receiver::periodic_pass(state, t);
//       receiver::note_loop_lag(state, now_us() - t);
//     admin command: kick_session(state, id, now_us()) / state.port_map = bindings /
//       copy of state.port_map; no periodic pass after a command.
//   when the loop stops, for whatever reason:
//       receiver::flush_all_sessions(state);   // nothing buffered is lost
//
// Replies are sent synchronously through ReplyRoute::send_bytes; a route that must wait for
// room (a QUIC reply channel) makes the whole loop wait, as intended.

#include <cstdint>

#include "server/ingress/inbound.hpp"
#include "server/engine/receiver_state.hpp"
#include "server/engine/session_end.hpp"
#include "server/engine/periodic.hpp"

namespace corvane::receiver {

// Decodes, checks and routes one datagram; never fails towards the loop. Everything it does
// shows in the state and in the replies it sends.
void handle_datagram(ReceiverState& state, IncomingDatagram dgram, uint64_t now_us);

// The loop's own measure of saturation: lag = time from the wake-up to the end of the pass,
// smoothed as (lag + 7 x old) / 8.
void note_loop_lag(ReceiverState& state, uint64_t lag_us) noexcept;

// Flushes every session into its output (stream order, nothing evicted) and closes them;
// the session table is empty afterwards. Returns the packets handed over.
uint64_t flush_all_sessions(ReceiverState& state);

}  // namespace corvane::receiver
