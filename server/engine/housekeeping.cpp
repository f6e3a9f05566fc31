// Housekeeping of the receive engine (declared in periodic.hpp): the only place where
// sessions and senders leave the engine while it runs.
#include <algorithm>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "server/engine/periodic.hpp"
#include "server/engine/session_end.hpp"
#include "server/engine/statistics.hpp"

namespace corvane::receiver {
namespace {

constexpr uint64_t kMemberIdleUs = 3'000'000;
constexpr uint64_t sat_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

// The handshake's time-out applies once data flows; before, the server's own.
uint64_t effective_timeout_us(const ReceiverState& state, const SessionState& s) noexcept {
  return s.data_received ? s.timeout_us : state.settings.session_timeout_us;
}

void end_timed_out_sessions(ReceiverState& state, uint64_t now_us) {
  std::vector<uint64_t> ids;
  for (const auto& [id, s] : state.sessions) {
    const uint64_t timeout = effective_timeout_us(state, s);
    if (timeout != 0 && sat_sub(now_us, s.last_activity_us) >= timeout) ids.push_back(id);
  }
  for (const uint64_t id : ids) {
    auto node = state.sessions.extract(id);
    SessionState& session = node.mapped();
    LOG_WARN(kLogTarget, "Session timed out due to inactivity, flushing",
             {{"session_id", id},
              {"elapsed_s", sat_sub(now_us, session.last_activity_us) / 1'000'000},
              {"timeout_s", effective_timeout_us(state, session) / 1'000'000},
              {"data_received", session.data_received}});
    for (const uint8_t sid : session.senders) {
      const auto it = state.senders.find(sid);
      if (it == state.senders.end()) continue;
      log_sender_stats("Sender stats at session timeout", sid, id, it->second);
      it->second.session_id = 0;
    }
    session.senders.clear();
    retire_session(state, session);
    (void)flush_session(std::move(session), id, state.csv);
  }
}

// A session whose grace period has passed ends only when no member is left: a path that
// came back in time keeps it (attach also cancels the deadline).
void end_expired_sessions(ReceiverState& state, uint64_t now_us) {
  std::vector<uint64_t> ids;
  for (const auto& [id, s] : state.sessions)
    if (s.grace_deadline_us && now_us >= *s.grace_deadline_us && s.senders.empty()) ids.push_back(id);
  for (const uint64_t id : ids) {
    auto node = state.sessions.extract(id);
    retire_session(state, node.mapped());
    const uint64_t remaining = flush_session(std::move(node.mapped()), id, state.csv);
    LOG_INFO(kLogTarget, "Grace period expired, flushing session",
             {{"session_id", id}, {"remaining_packets", remaining}});
  }
}

void prune_silent_members(ReceiverState& state, uint64_t now_us) {
  for (auto& [session_id, session] : state.sessions) {
    std::vector<uint8_t> stale;
    for (const uint8_t sid : session.senders) {
      const auto it = state.senders.find(sid);
      if (it == state.senders.end() || sat_sub(now_us, it->second.last_seen_us) >= kMemberIdleUs)
        stale.push_back(sid);
    }
    for (const uint8_t sid : stale) {
      const auto it = state.senders.find(sid);
      if (it != state.senders.end()) {
        LOG_INFO(kLogTarget, "Pruning inactive sender from session", {{"sender_id", sid}, {"mac", it->second.mac}});
        it->second.session_id = 0;
        state.released_us[sid] = now_us;
      }
      std::erase(session.senders, sid);
    }
    if (session.senders.empty() && !session.grace_deadline_us)
      session.grace_deadline_us = session.grace_deadline_from(now_us);
  }
}

// Senders in no live session are forgotten after the larger of the session timeout and 3 s
// of silence.
void free_idle_senders(ReceiverState& state, uint64_t now_us) {
  const uint64_t limit = std::max(state.settings.session_timeout_us, kMemberIdleUs);
  std::vector<uint8_t> ids;
  for (const auto& [id, s] : state.senders) {
    const bool detached = s.session_id == 0 || !state.sessions.contains(s.session_id);
    if (detached && sat_sub(now_us, s.last_seen_us) >= limit) ids.push_back(id);
  }
  for (const uint8_t id : ids) {
    retire_sender(state, state.senders.at(id));
    state.senders.erase(id);
    state.released_us[id] = now_us;
    LOG_INFO(kLogTarget, "Freed sender_id back to pool (detached + idle)", {{"sender_id", id}});
  }
}

}  // namespace

void housekeeping(ReceiverState& state, uint64_t now_us) {
  end_timed_out_sessions(state, now_us);
  end_expired_sessions(state, now_us);
  state.challenges.expire(now_us);
  prune_silent_members(state, now_us);
  free_idle_senders(state, now_us);
  statistics_step(state, now_us);
  if (state.settings.auth_enabled()) state.registry.reload_if_changed();
  state.last_housekeeping_us = now_us;
}

}  // namespace corvane::receiver
