#include "server/engine/admission.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "common/byte_io.hpp"
#include "common/log.hpp"

namespace corvane::receiver {
namespace {

using transport::ControlKind;

void send_reject(ReceiverState& state, const AdmissionRequest& req, RejectReason reason) {
  send_control_reply(*req.route, req.request_seq,
                     transport::encode_handshake_reject({uint8_t(reason), 0}), state.clock());
}

// The session's CSV logs; a failure only logs and leaves the session without that log.
void open_csv_logs(ReceiverState& state, uint64_t session_id) {
  const std::string& dir = state.settings.csv_log_dir;
  if (dir.empty()) return;
  struct Kind {
    bool wanted;
    std::string path;
    std::string_view header;
    std::map<uint64_t, std::unique_ptr<CsvLog>>& logs;
    std::string_view no_dir, no_file, created;
  };
  const Kind kinds[] = {
      {true, metric_csv_path(dir, session_id, state.unix_time_s()), kMetricCsvHeader, state.csv.metric,
       "CSV metric log disabled: cannot create directory", "CSV metric log disabled: cannot create file",
       "CSV metric log created"},
      {state.settings.congestion_csv_enabled, congestion_csv_path(dir, session_id), kCongestionCsvHeader,
       state.csv.congestion, "Congestion CSV log disabled: cannot create directory",
       "Congestion CSV log disabled: cannot create file", "Congestion CSV log created"},
  };
  for (const Kind& k : kinds) {
    if (!k.wanted) continue;
    if (auto made = create_csv_dir(dir); !made) {
      LOG_WARN(kLogTarget, k.no_dir, {{"error", log::display(made.error())}, {"dir", dir}});
      continue;
    }
    auto log = CsvLog::open(k.path, k.header);
    if (!log) {
      LOG_WARN(kLogTarget, k.no_file, {{"error", log::display(log.error())}, {"path", k.path}});
      continue;
    }
    k.logs[session_id] = std::move(log).value();
    LOG_INFO(kLogTarget, k.created, {{"session_id", session_id}, {"path", k.path}});
  }
}

// A new session: output port, output, records. False when the output cannot be set up.
bool create_session(ReceiverState& state, uint8_t sender_id, const AdmissionRequest& req, uint64_t now_us) {
  const HandshakeFields& f = req.fields;
  const uint64_t session_id = f.session_id;
  LOG_INFO_LIMITED(kLogTarget, "Creating new session",
           {{"sender_id", sender_id},
            {"session_id", session_id},
            {"mac", f.mac},
            {"jitter_buffer_ms", f.jitter_buffer_ms},
            {"min_jitter_buffer_ms", f.min_jitter_buffer_ms},
            {"session_timeout_s", f.session_timeout_us / 1'000'000}});

  std::optional<uint16_t> monitor_port;
  const auto binding = std::find_if(state.port_map.begin(), state.port_map.end(), [&](const PortBinding& b) {
    return b.device_id == req.device_id && b.label_id == req.label_id;
  });
  if (binding != state.port_map.end()) {
    monitor_port = binding->monitor_port;
    LOG_INFO(kLogTarget, "Using orchestrator port-map binding for this stream",
             {{"session_id", session_id}, {"monitor_port", binding->monitor_port}});
  } else if (const auto& range = state.settings.monitor_port_range) {
    const auto [lo, hi] = *range;
    for (uint32_t p = lo; p <= hi && !monitor_port; ++p) {
      const bool taken = std::any_of(state.sessions.begin(), state.sessions.end(),
                                     [&](const auto& kv) { return kv.second.monitor_port == p; });
      if (!taken) monitor_port = uint16_t(p);
    }
    if (!monitor_port)
      LOG_WARN(kLogTarget, "monitor_port_range exhausted — falling back to shared output port",
               {{"session_id", session_id}, {"lo", lo}, {"hi", hi}});
  }
  const uint16_t port = monitor_port.value_or(state.settings.output_port);

  std::unique_ptr<SessionOutput> output;
  if (state.outputs) {
    auto opened = state.outputs->open(session_id, port);
    if (!opened) {
      LOG_WARN(kLogTarget, "Failed to spawn session writer; dropping handshake",
               {{"session_id", session_id}, {"error", opened.error()}});
      return false;
    }
    output = std::move(opened).value();
  } else {
    output = make_null_output();
  }

  SessionState session(f.jitter_buffer_ms, f.min_jitter_buffer_ms, f.session_timeout_us, now_us);
  session.senders.push_back(sender_id);
  session.device_id = req.device_id;
  session.label_id = req.label_id;
  session.monitor_port = monitor_port;
  session.output = std::move(output);
  state.sessions.emplace(session_id, std::move(session));
  open_csv_logs(state, session_id);
  return true;
}

// Whether a handshake under a held id of its own session comes from the path that holds it.
// The session alone does not tell: when the server has given one of the session's paths
// another id in place of a taken one, that id can be the one a second path of the session
// proposes, and taking it over would move the first path's record to the second and drop
// the first path's whole share. A handshake too short to carry its interface counts as the
// same path, as before.
bool same_interface(const std::string& held_mac, const std::string& mac) {
  return held_mac.empty() || mac.empty() || held_mac == mac;
}

}  // namespace

HandshakeFields parse_handshake_fields(std::span<const uint8_t> p, uint64_t jitter_buffer_ms,
                                       uint64_t min_jitter_buffer_ms, uint64_t session_timeout_us) {
  HandshakeFields f;
  const uint32_t jb = p.size() >= 5 ? load_le32(&p[1]) : 0;
  f.jitter_buffer_ms = jb != 0 ? jb : jitter_buffer_ms;
  f.session_id = p.size() >= 13 ? load_le64(&p[5]) : 0;
  const uint16_t timeout_s = p.size() >= 15 ? load_le16(&p[13]) : 0;
  f.session_timeout_us = timeout_s != 0 ? uint64_t(timeout_s) * 1'000'000 : session_timeout_us;
  if (p.size() >= 21) {
    transport::MacAddress mac;
    std::copy_n(p.begin() + 15, 6, mac.begin());
    f.mac = transport::format_mac(mac);
  }
  const uint32_t min_jb = p.size() >= 25 ? load_le32(&p[21]) : 0;
  f.min_jitter_buffer_ms = min_jb != 0 ? min_jb : min_jitter_buffer_ms;
  return f;
}

HeldIds held_ids(const ReceiverState& state) {
  HeldIds held{};
  for (const auto& [id, s] : state.senders)
    if (s.session_id != 0) held[id] = true;
  return held;
}

std::pair<uint64_t, uint8_t> pick_recycled_id(const std::array<uint64_t, 256>& released_us,
                                              std::pair<uint64_t, uint8_t> best, uint8_t k) {
  const std::pair<uint64_t, uint8_t> cand{released_us[k], k};
  return cand < best ? cand : best;
}

std::optional<uint8_t> choose_sender_id(const HeldIds& held, const std::array<uint64_t, 256>& released_us,
                                        uint8_t provisional_id, bool id_assign) {
  if (provisional_id != 0 && !held[provisional_id]) return provisional_id;
  if (!id_assign) return std::nullopt;
  std::optional<std::pair<uint64_t, uint8_t>> best;
  for (unsigned k = 1; k <= 255; ++k) {
    if (held[k]) continue;
    best = best ? pick_recycled_id(released_us, *best, uint8_t(k)) : std::pair{released_us[k], uint8_t(k)};
  }
  if (!best) return std::nullopt;
  return best->second;
}

void send_control_reply(ReplyRoute& route, uint32_t request_seq, std::vector<uint8_t> payload,
                        uint64_t timestamp_us) {
  transport::Packet p;
  p.packet_type = transport::PacketType::Control;
  p.seq = request_seq;
  p.timestamp_us = timestamp_us;
  p.payload = Bytes(std::move(payload));
  (void)route.send(p);
}

bool attach_sender(ReceiverState& state, SenderState& sender, uint8_t sender_id, const AdmissionRequest& req,
                   uint64_t now_us) {
  const EngineSettings& cfg = state.settings;
  const uint64_t session_id = req.fields.session_id;
  if (session_id != 0) {
    auto it = state.sessions.find(session_id);
    if (it != state.sessions.end()) {
      SessionState& session = it->second;
      if (!session.has_member(sender_id)) {
        session.senders.push_back(sender_id);
        LOG_INFO_LIMITED(kLogTarget, "Sender joining existing session",
                 {{"sender_id", sender_id},
                  {"session_id", session_id},
                  {"mac", req.fields.mac},
                  {"total_senders", uint64_t(session.senders.size())}});
      }
      const auto [lower, upper] = jitter_bounds_us(req.fields.jitter_buffer_ms, req.fields.min_jitter_buffer_ms);
      session.jb.set_bounds(lower, upper);
      session.last_activity_us = now_us;
      // A path that comes back before the grace period ends keeps its session alive.
      session.grace_deadline_us.reset();
    } else if (!create_session(state, sender_id, req, now_us)) {
      return false;
    }
    SessionState& session = state.sessions.at(session_id);
    session.jb.set_next_delivery_seq(req.request_seq);

    sender.addr = req.src;
    sender.route = req.route;
    sender.pinned_conn_id = req.conn_id;
    sender.mac_key.reset();
    sender.aead_key.reset();
    if (req.psk) {
      sender.mac_key = auth::derive_data_mac_key(*req.psk, session_id, sender_id);
      // A path pinned to a QUIC connection is already encrypted by QUIC: it gets no AEAD key
      // and keeps to the MAC form.
      if (cfg.encryption_enabled && !req.conn_id)
        sender.aead_key = auth::derive_data_aead_key(*req.psk, session_id, sender_id, cfg.cipher);
    }
    // The replay window is not cleared: it belongs to the session (see SessionState::replay).
    session.replay.try_emplace(sender_id);
    sender.session_id = session_id;
  }
  sender.reset_statistics(cfg.feedback_interval_ms, now_us);
  return true;
}

void admit_handshake(ReceiverState& state, const AdmissionRequest& req, uint64_t now_us) {
  const EngineSettings& cfg = state.settings;
  const uint64_t session_id = req.fields.session_id;

  if (session_id != 0) {
    const auto it = state.sessions.find(session_id);
    if (it != state.sessions.end()) {
      if (it->second.device_id != req.device_id) {
        LOG_WARN_LIMITED(kLogTarget, "handshake device_id mismatch for existing session — rejecting",
                 {{"session_id", session_id}});
        ++state.drops.handshake_refused;
        send_reject(state, req, RejectReason::DeviceMismatch);
        return;
      }
    } else if (state.sessions.size() >= cfg.max_sessions) {
      LOG_WARN_LIMITED(kLogTarget, "max_sessions reached — rejecting handshake",
               {{"session_id", session_id}, {"max_sessions", cfg.max_sessions}});
      ++state.drops.handshake_refused;
      send_reject(state, req, RejectReason::MaxSessions);
      return;
    }
  }

  std::optional<uint8_t> assigned;
  const auto same = state.senders.find(req.provisional_id);
  if (session_id != 0 && same != state.senders.end() && same->second.session_id == session_id &&
      same_interface(same->second.mac, req.fields.mac)) {
    assigned = req.provisional_id;  // the same path again keeps its id
  } else {
    assigned = choose_sender_id(held_ids(state), state.released_us, req.provisional_id, req.id_assign);
  }
  if (!assigned) {
    LOG_WARN_LIMITED(kLogTarget, "sender pool exhausted / provisional id taken — rejecting handshake",
             {{"provisional", req.provisional_id}, {"id_assign", req.id_assign}});
    state.counters->sender_pool_exhausted_total.fetch_add(1, std::memory_order_relaxed);
    ++state.drops.handshake_refused;
    send_reject(state, req, RejectReason::NoSenderId);
    return;
  }
  const uint8_t id = *assigned;

  auto rec = state.senders.find(id);
  if (rec == state.senders.end()) {
    if (state.senders.size() >= cfg.max_clients) {
      LOG_WARN_LIMITED(kLogTarget, "max_clients reached — rejecting handshake",
               {{"assigned", id}, {"max_clients", cfg.max_clients}, {"current", uint64_t(state.senders.size())}});
      state.counters->sender_pool_exhausted_total.fetch_add(1, std::memory_order_relaxed);
      ++state.drops.handshake_refused;
      send_reject(state, req, RejectReason::NoSenderId);
      return;
    }
    rec = state.senders.emplace(id, SenderState(req.src, req.route, cfg.feedback_interval_ms, now_us)).first;
  }
  rec->second.mac = req.fields.mac;

  if (!attach_sender(state, rec->second, id, req, now_us)) {
    ++state.drops.handshake_refused;
    return;
  }

  transport::HandshakeAck ack;
  ack.accepted = 1;
  ack.sender_id = id;
  ack.flags = uint8_t((id != req.provisional_id ? transport::ACK_FLAG_ID_CHANGED : 0) |
                      (cfg.control_plane_port != 0 ? transport::ACK_FLAG_CONTROL_PLANE_AVAILABLE : 0));
  ack.control_plane_port = cfg.control_plane_port;
  send_control_reply(*req.route, req.request_seq, transport::encode_handshake_ack(ack), state.clock());
}

}  // namespace corvane::receiver
