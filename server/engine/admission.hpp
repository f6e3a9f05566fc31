#pragma once
// Admission of a handshake: the session limits, the choice of the path's sender_id, the
// client limit, the sender's record, its attachment to the session (created here when it
// is new) and the answer. Runs on the engine's main loop like the rest of the dispatch.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/auth/keys.hpp"
#include "common/transport/packet.hpp"
#include "common/transport/payloads.hpp"
#include "server/ingress/inbound.hpp"
#include "server/engine/receiver_state.hpp"

namespace corvane::receiver {

// The Handshake fields the server reads, each with the server's value in place of a zero or
// a field the (shorter) body does not carry.
struct HandshakeFields {
  std::string mac;  // "aa:bb:cc:dd:ee:ff", "" when the body is shorter than 21 bytes
  uint64_t jitter_buffer_ms = 0;
  uint64_t session_id = 0;
  uint64_t session_timeout_us = 0;
  uint64_t min_jitter_buffer_ms = 0;
};

// `payload` is the Control payload, sub-kind byte included.
HandshakeFields parse_handshake_fields(std::span<const uint8_t> payload, uint64_t jitter_buffer_ms,
                                       uint64_t min_jitter_buffer_ms, uint64_t session_timeout_us);

// Reasons of a HandshakeReject.
enum class RejectReason : uint8_t {
  MaxSessions = 1,
  NoSenderId = 3,
  UnknownDevice = 4,
  DisabledDevice = 5,
  DeviceMismatch = 6,
  BadDeviceMac = 7,
};

// A handshake that passed the handshake branch.
struct AdmissionRequest {
  HandshakeFields fields;
  uint8_t provisional_id = 0;  // the header sender_id: the id the client asks for
  bool id_assign = false;      // the client accepts an id chosen by the server
  DeviceId device_id{};        // all zero without authentication
  uint32_t label_id = 0;
  std::optional<auth::PskKey> psk;  // the key that verified the handshake; none without auth
  // The request being answered: its header seq, connection, peer and route.
  uint32_t request_seq = 0;
  std::optional<uint64_t> conn_id;
  transport::SocketAddr src;
  ReplyRoutePtr route;
};

// Admits the handshake and answers it (HandshakeAck or HandshakeReject); a handshake whose
// session output cannot be set up gets no answer.
void admit_handshake(ReceiverState& state, const AdmissionRequest& req, uint64_t now_us);

// Ids of senders that belong to a session.
using HeldIds = std::array<bool, 256>;
HeldIds held_ids(const ReceiverState& state);

// One step of the server's id choice: the better of the candidate so far (release time, id)
// and id k, preferring the earlier release time and, on equal times, the smaller id.
std::pair<uint64_t, uint8_t> pick_recycled_id(const std::array<uint64_t, 256>& released_us,
                                              std::pair<uint64_t, uint8_t> best, uint8_t k);

// The sender_id for a new path, or none when no id can be given.
std::optional<uint8_t> choose_sender_id(const HeldIds& held, const std::array<uint64_t, 256>& released_us,
                                        uint8_t provisional_id, bool id_assign);

// Puts an admitted sender into its session, creating the session when it is new. False only
// when a new session's output could not be set up (nothing is created then).
bool attach_sender(ReceiverState& state, SenderState& sender, uint8_t sender_id, const AdmissionRequest& req,
                   uint64_t now_us);

// A Control reply (HandshakeChallenge, HandshakeAck, HandshakeReject): flags 0, sender_id
// 0, the request's seq; `payload` starts with the sub-kind byte. Failures are ignored.
void send_control_reply(ReplyRoute& route, uint32_t request_seq, std::vector<uint8_t> payload,
                        uint64_t timestamp_us);

}  // namespace corvane::receiver
