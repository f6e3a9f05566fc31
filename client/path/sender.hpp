#pragma once
// A path's life: sender::start_path opens its socket (or takes its QUIC link), derives its
// keys, builds its Handshake and starts its transmit and receive threads; sender::stop_path
// closes its Packet channel, waits for the transmit loop's drain and end, then stops the
// receive loop.

#include <string>

#include "client/path/path_params.hpp"
#include "client/shared/path_shared.hpp"
#include "common/result.hpp"
#include "common/transport/datagram_transport.hpp"

namespace corvane::sender {

// "sender-tx-<iface>" / "sender-rx-<iface>", cut to the 15 bytes a thread name may have.
std::string thread_name(std::string_view prefix, std::string_view iface);

Result<SenderHandle, transport::TransportError> start_path(PathParams params);

// Blocks until both threads have ended; the handle's cells stay readable.
void stop_path(SenderHandle& handle);

}  // namespace corvane::sender
