#pragma once
// The handshake branch of the dispatch: Handshake and HandshakeAuth control packets. With
// authentication off a Handshake goes straight to admission. With it on, the device identity
// and the fleet-key policy decide whether the peer gets a challenge; the HandshakeAuth that
// answers it from the same origin must carry a tag made with the device's key (or its
// previous key) or the fleet key before the handshake is admitted.

#include <cstdint>
#include <span>

#include "common/auth/keys.hpp"
#include "common/transport/packet.hpp"
#include "server/ingress/inbound.hpp"
#include "server/engine/receiver_state.hpp"

namespace corvane::receiver {

// `p` is a Control packet whose first payload byte is Handshake (1) or HandshakeAuth (5).
void handle_handshake(ReceiverState& state, const transport::Packet& p, const IncomingDatagram& d, uint64_t now_us);

// The handshake MAC check: HMAC-SHA256 under `key` over sender byte, stored Handshake
// payload and nonce, compared with the whole 32-byte tag in constant time.
bool verify_handshake_mac(const auth::PskKey& key, uint8_t sender_id, std::span<const uint8_t> handshake,
                          const transport::Nonce& nonce, const transport::HandshakeTag& tag);

}  // namespace corvane::receiver
