#include "server/engine/handshake_auth.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/byte_io.hpp"
#include "common/log.hpp"
#include "server/engine/admission.hpp"

namespace corvane::receiver {
namespace {

using transport::ControlKind;
using transport::Packet;

struct HandshakeExtension {
  bool id_assign = false;
  bool device_auth = false;
  DeviceId device_id{};
  uint32_t label_id = 0;
};

// The extension of a 47-byte body; everything clear for the short form.
HandshakeExtension read_extension(std::span<const uint8_t> payload) {
  HandshakeExtension e;
  if (payload.size() < transport::HANDSHAKE_EXT_LEN) return e;
  e.id_assign = (payload[26] & transport::HS_FLAG_ID_ASSIGN) != 0;
  e.device_auth = (payload[26] & transport::HS_FLAG_DEVICE_AUTH) != 0;
  std::copy_n(payload.begin() + 27, e.device_id.size(), e.device_id.begin());
  e.label_id = load_le32(&payload[43]);
  return e;
}

// The identity a handshake claims: its device id when it says it signs with a device key,
// none otherwise (the bytes of a fleet-key handshake are not an identity).
std::optional<DeviceId> claimed_identity(const HandshakeExtension& e) {
  if (!e.device_auth) return std::nullopt;
  return e.device_id;
}

void send_reject(ReceiverState& state, ReplyRoute& route, uint32_t seq, uint8_t reason) {
  ++state.drops.handshake_refused;
  send_control_reply(route, seq, transport::encode_handshake_reject({reason, 0}), state.clock());
}

AdmissionRequest make_request(const ReceiverState& state, std::span<const uint8_t> handshake, const Packet& p,
                              const IncomingDatagram& d) {
  const EngineSettings& cfg = state.settings;
  AdmissionRequest req;
  req.fields = parse_handshake_fields(handshake, cfg.jitter_buffer_ms, cfg.min_jitter_buffer_ms, cfg.session_timeout_us);
  const HandshakeExtension ext = read_extension(handshake);
  req.id_assign = ext.id_assign;
  req.label_id = ext.label_id;
  req.provisional_id = p.sender_id;
  req.request_seq = p.seq;
  req.conn_id = d.conn_id;
  req.src = d.src;
  req.route = d.reply;
  return req;
}

void on_handshake(ReceiverState& state, const Packet& p, const IncomingDatagram& d, uint64_t now_us) {
  const EngineSettings& cfg = state.settings;
  const auto payload = p.payload.span();
  const std::string addr = d.src.to_string();
  AdmissionRequest req = make_request(state, payload, p, d);
  LOG_INFO_LIMITED(kLogTarget, "Handshake from sender",
           {{"provisional_id", p.sender_id}, {"addr", log::display(addr)}, {"mac", req.fields.mac}});
  if (!cfg.auth_enabled()) {
    admit_handshake(state, req, now_us);
    return;
  }

  const HandshakeExtension ext = read_extension(payload);
  const registry::DeviceLookup found =
      registry::lookup_device(state.registry.devices(), claimed_identity(ext), cfg.allow_fleet_psk);
  if (const auto* reject = std::get_if<registry::LookupReject>(&found)) {
    LOG_WARN_LIMITED(kLogTarget, "Auth: device rejected at handshake",
             {{"provisional_id", p.sender_id}, {"addr", log::display(addr)}, {"reason", reject->reason}});
    send_reject(state, *d.reply, p.seq, reject->reason);
    return;
  }
  if (std::holds_alternative<registry::LookupFleetDisallowed>(found)) {
    ++state.drops.handshake_refused;
    LOG_DEBUG_LIMITED(kLogTarget, "Auth: fleet-PSK handshake disallowed (allow_fleet_psk=false) — dropping",
              {{"provisional_id", p.sender_id}, {"addr", log::display(addr)}});
    return;
  }

  PendingChallenge challenge{{payload.begin(), payload.end()}, auth::random_challenge(), now_us};
  const transport::Nonce nonce = challenge.nonce;
  state.challenges.insert({d.conn_id, d.src, p.sender_id}, std::move(challenge));
  LOG_INFO_LIMITED(kLogTarget, "Auth: issued handshake challenge",
           {{"provisional_id", p.sender_id}, {"addr", log::display(addr)}, {"device_auth", ext.device_auth}});
  send_control_reply(*d.reply, p.seq, transport::encode_handshake_challenge(nonce), state.clock());
}

void on_handshake_auth(ReceiverState& state, const Packet& p, const IncomingDatagram& d, uint64_t now_us) {
  const EngineSettings& cfg = state.settings;
  if (!cfg.auth_enabled()) {
    ++state.drops.handshake_refused;
    LOG_DEBUG_LIMITED(kLogTarget, "Ignoring HandshakeAuth while auth disabled", {{"provisional_id", p.sender_id}});
    return;
  }
  auto answer = transport::decode_handshake_auth(p.payload.span());
  if (!answer) {
    ++state.drops.handshake_refused;
    LOG_DEBUG_LIMITED(kLogTarget, "Dropping short HandshakeAuth", {{"provisional_id", p.sender_id}});
    return;
  }
  std::optional<PendingChallenge> pending = state.challenges.take({d.conn_id, d.src, p.sender_id});
  if (!pending) {
    ++state.drops.handshake_refused;
    LOG_DEBUG_LIMITED(kLogTarget, "HandshakeAuth with no pending challenge", {{"provisional_id", p.sender_id}});
    return;
  }
  const std::string addr = d.src.to_string();
  if (!auth::equal_constant_time(answer->nonce, pending->nonce)) {
    ++state.drops.handshake_refused;
    LOG_WARN_LIMITED(kLogTarget, "Auth: nonce mismatch, rejecting", {{"provisional_id", p.sender_id}, {"addr", log::display(addr)}});
    return;
  }

  const std::span<const uint8_t> handshake = pending->handshake;
  const HandshakeExtension ext = read_extension(handshake);
  // The registry as it is now: a device disabled or removed since the challenge is refused.
  const registry::DeviceLookup found =
      registry::lookup_device(state.registry.devices(), claimed_identity(ext), cfg.allow_fleet_psk);
  const auth::PskKey* verified = nullptr;
  if (const auto* dev = std::get_if<registry::LookupDevice>(&found)) {
    if (verify_handshake_mac(*dev->key, p.sender_id, handshake, answer->nonce, answer->tag)) verified = dev->key;
    else if (dev->prev_key && verify_handshake_mac(*dev->prev_key, p.sender_id, handshake, answer->nonce, answer->tag))
      verified = dev->prev_key;
    if (verified == nullptr) {
      LOG_WARN_LIMITED(kLogTarget, "Auth: per-device HMAC verification FAILED, rejecting",
               {{"provisional_id", p.sender_id}, {"addr", log::display(addr)}});
      send_reject(state, *d.reply, p.seq, uint8_t(RejectReason::BadDeviceMac));
      return;
    }
  } else if (std::holds_alternative<registry::LookupFleet>(found)) {
    if (!verify_handshake_mac(*cfg.fleet_key, p.sender_id, handshake, answer->nonce, answer->tag)) {
      ++state.drops.handshake_refused;
      LOG_WARN_LIMITED(kLogTarget, "Auth: fleet-PSK HMAC verification FAILED, dropping",
               {{"provisional_id", p.sender_id}, {"addr", log::display(addr)}});
      return;
    }
    verified = &*cfg.fleet_key;
  } else if (const auto* reject = std::get_if<registry::LookupReject>(&found)) {
    send_reject(state, *d.reply, p.seq, reject->reason);
    return;
  } else {
    ++state.drops.handshake_refused;  // fleet key no longer allowed: nothing is said
    return;
  }

  AdmissionRequest req = make_request(state, handshake, p, d);
  // Only a device-key handshake carries an identity; a fleet-key one is anonymous, whatever
  // bytes its body holds, so it can never pass for a registered device.
  if (ext.device_auth) req.device_id = ext.device_id;
  req.psk = *verified;
  LOG_INFO_LIMITED(kLogTarget, "Auth: handshake verified, creating session",
           {{"provisional_id", p.sender_id},
            {"addr", log::display(addr)},
            {"session_id", req.fields.session_id},
            {"device_auth", ext.device_auth}});
  admit_handshake(state, req, now_us);
}

}  // namespace

bool verify_handshake_mac(const auth::PskKey& key, uint8_t sender_id, std::span<const uint8_t> handshake,
                          const transport::Nonce& nonce, const transport::HandshakeTag& tag) {
  const transport::HandshakeTag expected = auth::handshake_mac(key, sender_id, handshake, nonce);
  return auth::equal_constant_time(expected, tag);
}

void handle_handshake(ReceiverState& state, const Packet& p, const IncomingDatagram& d, uint64_t now_us) {
  if (p.payload[0] == uint8_t(ControlKind::HandshakeAuth)) on_handshake_auth(state, p, d, now_us);
  else on_handshake(state, p, d, now_us);
}

}  // namespace corvane::receiver
