#include "server/engine/statistics.hpp"

#include "common/transport/quic_certs.hpp"
#include "common/transport/quic_tls.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "server/engine/ingest.hpp"

namespace corvane::receiver {
namespace {

constexpr uint64_t sat_sub(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

bool all_zero(const DeviceId& id) noexcept {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == decltype(b){0}; });
}

std::optional<std::string> device_of(const ReceiverState& state, const SessionState& session) {
  if (all_zero(session.device_id) || !state.device_name) return std::nullopt;
  return state.device_name(session.device_id);
}

// Calls `fn(sender_id, sender)` for each member of `session` that still has a record.
template <class Fn>
void for_each_member(const ReceiverState& state, const SessionState& session, Fn&& fn) {
  for (const uint8_t sid : session.senders)
    if (const auto it = state.senders.find(sid); it != state.senders.end()) fn(sid, it->second);
}

// A minimum that never moved from its start value was never measured.
double published_min(double v) noexcept { return v == std::numeric_limits<double>::max() ? 0.0 : v; }

void write_session_csv_rows(ReceiverState& state, uint64_t now_us) {
  if (state.settings.csv_log_dir.empty() || state.csv.metric.empty()) return;
  for (const auto& [session_id, session] : state.sessions) {
    const auto log = state.csv.metric.find(session_id);
    if (log == state.csv.metric.end()) continue;
    const uint64_t elapsed_ms = sat_sub(now_us, session.created_us) / 1000;
    const uint64_t jb_window_ms = session.jb.window_us() / 1000;
    for_each_member(state, session, [&](uint8_t sid, const SenderState& s) {
      log->second->write(format_metric_row({elapsed_ms, sid, s.mac, s.owd_ms, s.throughput_bps, s.error_rate_pct,
                                            s.fec_rx_total, s.loss.recovered_total(), s.retransmit_rate_pct,
                                            s.congestion_level, s.loss.jitter_us() / 1000.0,
                                            s.early_congestion_total, s.active_congestion_total, jb_window_ms}));
    });
  }
}

void update_session_extremes(ReceiverState& state) {
  for (auto& entry : state.sessions) {
    auto& session = entry.second;  // a named reference: lambdas may not capture structured bindings everywhere
    for_each_member(state, session, [&session](uint8_t, const SenderState& s) {
      const double o = s.owd_ms;
      const double j = s.loss.jitter_us() / 1000.0;
      if (o > 0) {
        session.min_owd_ms = std::min(session.min_owd_ms, o);
        session.max_owd_ms = std::max(session.max_owd_ms, o);
      }
      if (j > 0) {
        session.min_jitter_ms = std::min(session.min_jitter_ms, j);
        session.max_jitter_ms = std::max(session.max_jitter_ms, j);
      }
    });
  }
}

MetricsCounters build_counters(const ReceiverState& state) {
  MetricsCounters c;
  RetiredCounts totals = state.retired;
  for (const auto& [id, s] : state.senders) {
    totals += s.lifetime_counts();
    if (s.session_id != 0) ++c.sender_pool_used;
  }
  for (const auto& [id, session] : state.sessions)
    if (session.output) totals.writer_backpressure += session.output->backpressure_drops();
  c.active_clients = uint32_t(state.senders.size());
  c.pending_handshakes = state.challenges.size();
  c.packets_received_total = totals.packets_received;
  c.packets_lost_total = totals.packets_lost;
  c.fec_recovered_total = totals.fec_recovered;
  c.writer_backpressure_total = totals.writer_backpressure;
  c.cert_parse_failures = state.counters->cert_parse_failures.load(std::memory_order_relaxed) +
                          quic_certs::cert_parse_failures().load(std::memory_order_relaxed);
  // Datagrams the QUIC listener could not queue for the engine (and, in a process that also
  // runs client links, those their I/O side dropped).
  c.quic_recv_dropped = quic_transport::quic_recv_dropped().load(std::memory_order_relaxed);
  c.malformed_fec_oti = state.counters->malformed_fec_oti.load(std::memory_order_relaxed);
  c.malformed_fec_sw = state.counters->malformed_fec_sw.load(std::memory_order_relaxed);
  c.sender_pool_exhausted_total = state.counters->sender_pool_exhausted_total.load(std::memory_order_relaxed);
  c.receiver_loop_lag_us = state.loop_lag_us;
  c.senders = sender_rows(state);
  return c;
}

}  // namespace

uint8_t jitter_buffer_pct(const jitter_buffer::JitterBuffer& jb) noexcept {
  const double pct = double(jb.held()) / double(jb.capacity()) * 100.0;
  return uint8_t(std::clamp(pct, 0.0, 255.0));
}

std::vector<SenderRow> sender_rows(const ReceiverState& state) {
  std::vector<SenderRow> rows;
  rows.reserve(state.senders.size());
  for (const auto& [id, s] : state.senders) {
    SenderRow r;
    r.sender_id = id;
    r.mac = s.mac;
    r.latency_ms = s.owd_ms;
    r.jitter_ms = s.loss.jitter_us() / 1000.0;
    r.throughput_bps = s.throughput_bps;
    if (const SessionState* session = live_session(state, s)) {
      r.jitter_buffer_pct = jitter_buffer_pct(session->jb);
      r.late_arrivals = session->jb.late_by_sender(id);
      r.device = device_of(state, *session).value_or("");
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<SenderSnapshot> session_sender_rows(const ReceiverState& state, const SessionState& session) {
  std::vector<SenderSnapshot> rows;
  for_each_member(state, session, [&](uint8_t sid, const SenderState& s) {
    rows.push_back({sid, s.mac, s.owd_ms, s.loss.jitter_us() / 1000.0, s.error_rate_pct, s.throughput_bps,
                    s.retransmit_rate_pct, session.jb.late_by_sender(sid), s.congestion_level});
  });
  return rows;
}

std::vector<SessionSnapshot> session_rows(const ReceiverState& state) {
  std::vector<SessionSnapshot> rows;
  rows.reserve(state.sessions.size());
  for (const auto& [session_id, session] : state.sessions) {
    SessionSnapshot r;
    r.session_id = session_id;
    r.jitter_buffer_ms = session.jitter_buffer_ms;
    r.total_packets = session.jb.total_received();
    r.unique_packets = session.jb.total_delivered();
    r.duplicates = session.jb.total_duplicates();
    r.errors = session.jb.total_late();
    for_each_member(state, session, [&r](uint8_t, const SenderState& s) {
      r.total_fec += s.fec_rx_total;
      r.used_fec += s.loss.recovered_total();
      r.total_retransmits += s.retransmits_total;
    });
    r.delivered_bytes = session.output ? session.output->delivered_bytes() : 0;
    r.file_size_bytes = r.delivered_bytes;
    r.created_at = session.created_us;
    r.label_id = session.label_id;
    r.device = device_of(state, session);
    r.monitor_port = session.monitor_port;
    r.min_owd_ms = published_min(session.min_owd_ms);
    r.max_owd_ms = session.max_owd_ms;
    r.min_jitter_ms = published_min(session.min_jitter_ms);
    r.max_jitter_ms = session.max_jitter_ms;
    r.senders = session_sender_rows(state, session);
    rows.push_back(std::move(r));
  }
  return rows;
}

void retire_sender(ReceiverState& state, const SenderState& sender) { state.retired += sender.lifetime_counts(); }

void retire_session(ReceiverState& state, const SessionState& session) {
  if (session.output) state.retired.writer_backpressure += session.output->backpressure_drops();
}

void statistics_step(ReceiverState& state, uint64_t now_us) {
  write_session_csv_rows(state, now_us);
  for (auto& [id, log] : state.csv.congestion) log->flush();
  // Each record is built first and swapped in under its own lock: readers wait at most for
  // the swap.
  state.metrics->publish_counters(build_counters(state));
  update_session_extremes(state);
  DashboardSnapshot snap;
  snap.timestamp_ms = (state.clock ? std::max(now_us, state.clock()) : now_us) / 1000;
  snap.sessions = session_rows(state);
  state.metrics->publish_snapshot(std::move(snap));
}

}  // namespace corvane::receiver
