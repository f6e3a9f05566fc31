#include "server/engine/receiver.hpp"

#include <ctime>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/auth/protection.hpp"
#include "common/byte_io.hpp"
#include "common/log.hpp"
#include "common/transport/clock.hpp"
#include "common/transport/payloads.hpp"
#include "server/engine/admission.hpp"
#include "server/engine/handshake_auth.hpp"
#include "server/engine/ingest.hpp"
#include "server/engine/periodic.hpp"

namespace corvane::receiver {
namespace {

using transport::ControlKind;
using transport::Packet;
using transport::PacketType;

class NullOutput final : public SessionOutput {
 public:
  void push(Bytes payload) override { bytes_ += payload.size(); }
  void push_final(Bytes payload) override { bytes_ += payload.size(); }
  void close() override {}
  uint64_t delivered_bytes() const noexcept override { return bytes_; }
  uint64_t backpressure_drops() const noexcept override { return 0; }

 private:
  uint64_t bytes_ = 0;
};

// With authentication on, a datagram that carries no proof of its own (an unprotected
// type) speaks for a path only when it comes from where the path was admitted: its pinned
// QUIC connection, or over UDP from its recorded address. Anyone can put a sender_id in a
// header; only the path itself can send from its address.
bool from_recorded_origin(const SenderState& s, const IncomingDatagram& d) {
  if (s.pinned_conn_id) return d.conn_id == s.pinned_conn_id;
  return !d.conn_id && d.src == s.addr;
}

// The protection checks of a protected packet. True when it passes; the payload is then the
// plaintext (AEAD) or the payload without its tag (MAC).
bool check_protection(ReceiverState& state, Packet& p, std::span<const uint8_t> wire, SenderState& s) {
  const EngineSettings& cfg = state.settings;
  const size_t len = wire.size();
  if (cfg.encryption_enabled && !s.pinned_conn_id) {  // QUIC members use the MAC form
    if (!s.aead_key || len < transport::HEADER_LEN + auth::AEAD_FORM_OVERHEAD || (p.flags & transport::FLAG_ENCRYPTED) == 0) {
      ++state.drops.unencrypted;
      LOG_DEBUG_LIMITED(kLogTarget, "Dropping unencrypted/short data packet (encryption required)", {{"sender_id", p.sender_id}});
      return false;
    }
    // The replay window lives with the session: a path that left its session has nothing to
    // check the counter against, and its packet would feed nothing anyway.
    SessionState* session = live_session(state, s);
    if (session == nullptr) {
      ++state.drops.no_session;
      return false;
    }
    const uint64_t counter = *auth::sealed_counter(wire);
    ReplayWindow& window = session->replay[p.sender_id];
    if (window.check(counter) != ReplayWindow::Verdict::Fresh) {
      ++state.drops.replayed;
      LOG_DEBUG_LIMITED(kLogTarget, "Dropping replayed/out-of-window data packet",
                {{"sender_id", p.sender_id}, {"counter", counter}});
      return false;
    }
    // Opened into a pooled buffer that the payload then shares (no allocation per packet).
    std::optional<Bytes> plain;
    BufferPool& pool = state.scratch.plaintext;
    if (len - transport::HEADER_LEN - auth::AEAD_FORM_OVERHEAD <= pool.buffer_bytes()) {
      BufferPool::Buffer buf = pool.take();
      if (const auto n = auth::open_sealed(*s.aead_key, wire, *buf)) plain = Bytes::share(std::move(buf), *n);
    } else if (auto opened = auth::open_sealed(*s.aead_key, wire)) {
      plain = Bytes(std::move(*opened));
    }
    if (!plain) {
      ++state.drops.bad_aead;
      LOG_DEBUG_LIMITED(kLogTarget, "Dropping data packet with invalid AEAD tag", {{"sender_id", p.sender_id}});
      return false;
    }
    p.payload = std::move(*plain);
    window.mark(counter);
    return true;
  }
  if (cfg.auth_enabled() || cfg.encryption_enabled) {
    if (!s.mac_key || len < transport::HEADER_LEN + auth::MAC_TAG_LEN || (p.flags & transport::FLAG_MAC) == 0) {
      ++state.drops.unauthenticated;
      LOG_DEBUG_LIMITED(kLogTarget, "Dropping unauthenticated/short data packet (B1-3)", {{"sender_id", p.sender_id}});
      return false;
    }
    if (!auth::verify_mac(*s.mac_key, wire)) {
      ++state.drops.bad_mac;
      LOG_DEBUG_LIMITED(kLogTarget, "Dropping data packet with invalid MAC (B1-2)", {{"sender_id", p.sender_id}});
      return false;
    }
    p.payload = p.payload.slice(0, p.payload.size() - auth::MAC_TAG_LEN);
  }
  return true;
}

void send_rtt_ack(const Packet& probe, ReplyRoute& route, uint64_t now_us) {
  Packet r;
  r.packet_type = PacketType::RttAck;
  r.seq = probe.seq;
  r.timestamp_us = now_us;
  r.payload = Bytes(transport::encode_rtt_ack(probe.timestamp_us));
  (void)route.send(r);
}

void send_time_sync_ack(ReceiverState& state, const Packet& req, ReplyRoute& route, uint64_t now_us) {
  // t3 is read as late as possible; never below the arrival time t2.
  const uint64_t t3 = std::max(now_us, state.clock());
  Packet r;
  r.packet_type = PacketType::TimeSyncAck;
  r.seq = req.seq;
  r.timestamp_us = t3;
  r.payload = Bytes(transport::encode_time_sync_ack({req.timestamp_us, now_us, t3}));
  (void)route.send(r);
}

}  // namespace

ReceiverState::ReceiverState(EngineSettings s, std::shared_ptr<SessionOutputOpener> opener)
    : settings(std::move(s)),
      outputs(std::move(opener)),
      clock(&transport::now_us),
      unix_time_s([] {
        const std::time_t t = std::time(nullptr);
        return t > 0 ? uint64_t(t) : uint64_t{0};
      }) {}

std::unique_ptr<SessionOutput> make_null_output() { return std::make_unique<NullOutput>(); }

void handle_datagram(ReceiverState& state, IncomingDatagram d, uint64_t now_us) {
  const size_t len = d.len();
  if (len < transport::HEADER_LEN) {
    ++state.drops.undersized;
    LOG_DEBUG_LIMITED(kLogTarget, fmt::format("Dropping undersized packet ({} bytes) from {}", len, d.src.to_string()));
    return;
  }
  // The payload keeps sharing the received buffer: no copy on the way to the jitter buffer.
  const Bytes wire = std::move(d.data);
  auto decoded = transport::decode_packet(wire);
  if (!decoded) {
    ++state.drops.undecodable;
    LOG_DEBUG_LIMITED(kLogTarget, fmt::format("Failed to deserialize packet from {}: {}", d.src.to_string(),
                                      decoded.error().to_string()));
    return;
  }
  Packet p = std::move(decoded).value();
  const uint8_t id = p.sender_id;

  if (p.packet_type == PacketType::Control && !p.payload.empty() &&
      (p.payload[0] == uint8_t(ControlKind::Handshake) || p.payload[0] == uint8_t(ControlKind::HandshakeAuth))) {
    clear_pass_gate(state);  // may add or restart senders and sessions
    handle_handshake(state, p, d, now_us);
    return;
  }

  auto it = state.senders.find(id);
  if (it == state.senders.end()) {
    if (state.settings.auth_enabled()) {
      // With authentication on only admission creates records; the data of an unknown
      // sender has no keys to pass the checks with anyway. A probe is still answered so the
      // client can measure the server before it has a path.
      if (p.packet_type == PacketType::ProbeRtt) send_rtt_ack(p, *d.reply, now_us);
      else ++state.drops.unauthenticated;
      return;
    }
    if (state.senders.size() >= state.settings.max_clients) {
      ++state.drops.client_limit;
      LOG_WARN_LIMITED(kLogTarget, fmt::format("Max clients ({}) reached, rejecting sender {}", state.settings.max_clients, id));
      return;
    }
    LOG_INFO_LIMITED(kLogTarget, fmt::format("New sender {} from {}", id, d.src.to_string()));
    it = state.senders.emplace(id, SenderState(d.src, d.reply, state.settings.feedback_interval_ms, now_us)).first;
    clear_pass_gate(state);
  }
  SenderState& s = it->second;
  s.rate_bytes += len;
  const bool protected_type = auth::is_protected_type(p.packet_type);
  // Without authentication every datagram counts; with it, an unprotected one only from the
  // path's own origin, and a protected one once it has passed its check (below).
  const bool trusted = !state.settings.auth_enabled() || (!protected_type && from_recorded_origin(s, d));
  // A data packet keeps its path and session alive only once it proved new (below).
  const bool data = p.packet_type == PacketType::Data || p.packet_type == PacketType::Retransmit;
  if (trusted && !data) s.last_seen_us = now_us;

  if (s.session_id != 0 && p.packet_type != PacketType::Control && s.pinned_conn_id != d.conn_id) {
    ++state.drops.connection_pin;
    LOG_DEBUG_LIMITED(kLogTarget, "Dropping packet from mismatched connection (B1-4 session-connection pin)", {{"sender_id", id}});
    return;
  }

  if (protected_type) {
    if (!check_protection(state, p, wire.span(), s)) return;
    if (!data) s.last_seen_us = now_us;
  }
  const bool speaks_for_path = trusted || protected_type;
  if (speaks_for_path && !data) {
    if (SessionState* session = live_session(state, s)) session->last_activity_us = now_us;
  }

  switch (p.packet_type) {
    case PacketType::Data:
    case PacketType::Retransmit:
      if (SessionState* fresh_in = handle_data_packet(state, p, id, s, now_us); fresh_in && speaks_for_path) {
        s.last_seen_us = now_us;
        fresh_in->last_activity_us = now_us;  // the sender's live session, found by the ingest
      }
      break;
    case PacketType::Fec:
      handle_fec_packet(state, p, id, s, d.src, now_us);
      break;
    case PacketType::FecSw:
      handle_fec_sw_packet(state, p, s, d.src, now_us, false);
      break;
    case PacketType::FecSwV2:
      handle_fec_sw_packet(state, p, s, d.src, now_us, true);
      break;
    case PacketType::Control:
      // Only the path itself ends its membership, so a SessionEnd counts only from where the
      // path was admitted. A path sends its SessionEnd three times and its id is free for the
      // next handshake after the first: a late copy from the id's previous holder (with
      // authentication off, the header's sender_id is all it shows) must not end the path that
      // holds the id now, whose share would then be dropped for the rest of its stream.
      if (speaks_for_path && from_recorded_origin(s, d)) {
        clear_pass_gate(state);
        handle_session_end(state, p.payload.span(), id, s, now_us);
      } else {
        ++state.drops.foreign_origin;
        const std::string src = d.src.to_string();
        LOG_DEBUG_LIMITED(kLogTarget, "Ignoring control packet from another origin than the sender's",
                  {{"sender_id", id}, {"src", log::display(src)}});
      }
      break;
    case PacketType::ProbeRtt:
      send_rtt_ack(p, *d.reply, now_us);
      break;
    case PacketType::TimeSync: {
      const ReplyRoutePtr route = s.route;  // replies go over the route of the path's record
      send_time_sync_ack(state, p, *route, now_us);
      break;
    }
    case PacketType::Dummy:
      break;
    case PacketType::TimeSyncAck:
    case PacketType::Feedback:
    case PacketType::RttAck:
    case PacketType::ProbeBwResult:
    case PacketType::Nack:
    case PacketType::CongestionState: {
      ++state.drops.unexpected_type;
      LOG_DEBUG_LIMITED(kLogTarget, fmt::format("Ignoring unexpected packet type {} from {}",
                                        transport::packet_type_name(p.packet_type), d.src.to_string()));
      break;
    }
  }
}

void note_loop_lag(ReceiverState& state, uint64_t lag_us) noexcept {
  state.loop_lag_us = uint64_t((static_cast<unsigned __int128>(lag_us) + 7 * static_cast<unsigned __int128>(state.loop_lag_us)) / 8);
}

uint64_t flush_all_sessions(ReceiverState& state) {
  uint64_t total = 0;
  while (!state.sessions.empty()) {
    auto node = state.sessions.extract(state.sessions.begin());
    total += flush_session(std::move(node.mapped()), node.key(), state.csv);
  }
  return total;
}

}  // namespace corvane::receiver
