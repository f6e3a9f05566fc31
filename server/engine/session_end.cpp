#include "server/engine/session_end.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"

namespace corvane::receiver {

void log_sender_stats(std::string_view message, uint8_t sender_id, uint64_t session_id, const SenderState& sender) {
  const std::string addr = sender.addr.to_string();
  LOG_INFO(kLogTarget, message,
           {{"sender_id", sender_id},
            {"session_id", session_id},
            {"packets_received", sender.loss.packets_total()},
            {"fec_received", sender.fec_rx_total},
            {"retransmits_received", sender.retransmits_total},
            {"addr", log::display(addr)}});
}

void handle_session_end(ReceiverState& state, std::span<const uint8_t> payload, uint8_t sender_id,
                        SenderState& sender, uint64_t now_us) {
  if (payload.empty() || payload[0] != uint8_t(transport::ControlKind::SessionEnd)) return;
  if (sender.session_id == 0) {
    LOG_DEBUG(kLogTarget, fmt::format("Ignoring duplicate SessionEnd for sender {} (session_id already 0)", sender_id));
    return;
  }
  const uint64_t session_id = sender.session_id;
  const auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) return;
  SessionState& session = it->second;
  if (!session.has_member(sender_id)) {
    LOG_DEBUG(kLogTarget,
              fmt::format("Ignoring duplicate SessionEnd for sender {} (not in session {})", sender_id, session_id));
    return;
  }
  log_sender_stats("Session end from sender", sender_id, session_id, sender);
  sender.session_id = 0;
  std::erase(session.senders, sender_id);
  if (session.senders.empty()) {
    session.grace_deadline_us = session.grace_deadline_from(now_us);
    LOG_INFO(kLogTarget, "Last sender disconnected — scheduled flush after grace period",
             {{"session_id", session_id}, {"grace_ms", session.grace_ms}});
  } else {
    LOG_INFO(kLogTarget, "Sender disconnected, session still active",
             {{"sender_id", sender_id},
              {"session_id", session_id},
              {"remaining_senders", uint64_t(session.senders.size())}});
  }
}

uint64_t flush_session(SessionState&& session, uint64_t session_id, CsvLogs& csv) {
  const fec::RqBlockSet& rq = session.rq_decoders;
  if (rq.next_order != 0)
    LOG_INFO(kLogTarget, "RaptorQ block repair totals",
             {{"session_id", session_id},
              {"blocks_seen", rq.next_order},
              {"blocks_decoded", rq.blocks_decoded},
              {"blocks_discarded", rq.blocks_discarded},
              {"packets_recovered", rq.packets_recovered},
              {"blocks_evicted", rq.evicted},
              {"packets_inconsistent", rq.inconsistent}});
  std::vector<jitter_buffer::BufferedPacket> rest = session.jb.flush();
  for (jitter_buffer::BufferedPacket& p : rest) session.output->push_final(std::move(p.payload));
  session.output->close();
  csv.close_session(session_id);
  return rest.size();
}

bool kick_session(ReceiverState& state, uint64_t session_id, uint64_t now_us) {
  const auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) return false;
  SessionState& session = it->second;
  for (const uint8_t id : std::exchange(session.senders, {})) {
    const auto s = state.senders.find(id);
    if (s != state.senders.end() && s->second.session_id == session_id) s->second.session_id = 0;
  }
  if (!session.grace_deadline_us) session.grace_deadline_us = session.grace_deadline_from(now_us);
  LOG_INFO(kLogTarget, "Admin kick: detached senders, scheduled grace-flush teardown", {{"session_id", session_id}});
  return true;
}

}  // namespace corvane::receiver
