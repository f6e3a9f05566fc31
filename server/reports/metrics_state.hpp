#pragma once
// The figures the receive engine publishes for its front ends (the Prometheus endpoint and
// the dashboard): a counters record with one row per sender, and a snapshot of every
// session. The engine is the only writer; it replaces each record whole at every statistics
// step (at most every 100 ms). Readers on other threads take a copy under a shared lock, so
// a slow reader never holds the engine for longer than its copy, and the engine never holds
// both locks at once.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corvane::receiver {

struct SenderRow {
  uint8_t sender_id = 0;
  std::string mac;
  std::string device;          // the registry name of the session's device; "" when unknown
  double latency_ms = 0.0;     // mean one-way delay of the last interval with delay samples
  double jitter_ms = 0.0;
  uint64_t throughput_bps = 0;
  uint8_t jitter_buffer_pct = 0;  // fill of the session's buffer; 0 without a session
  uint64_t late_arrivals = 0;     // late packets of this sender in its session's buffer
  friend bool operator==(const SenderRow&, const SenderRow&) = default;
};

struct MetricsCounters {
  uint32_t active_clients = 0;
  // The `_total` figures never go down: counts of senders that were pruned, re-attached or
  // whose session ended are kept in a retired sum.
  uint64_t packets_received_total = 0;
  uint64_t packets_lost_total = 0;
  uint64_t fec_recovered_total = 0;
  uint64_t writer_backpressure_total = 0;
  uint64_t quic_recv_dropped = 0;
  uint64_t tcp_recv_dropped = 0;
  uint64_t cert_parse_failures = 0;
  uint64_t malformed_fec_oti = 0;
  uint64_t malformed_fec_sw = 0;
  uint64_t receiver_loop_lag_us = 0;
  uint64_t pending_handshakes = 0;
  uint64_t sender_pool_used = 0;
  uint64_t sender_pool_exhausted_total = 0;
  std::vector<SenderRow> senders;  // in the sender table's order
};

struct SenderSnapshot {
  uint8_t sender_id = 0;
  std::string mac;
  double owd_avg_ms = 0.0;
  double jitter_ms = 0.0;
  double error_rate_pct = 0.0;
  uint64_t throughput_bps = 0;
  double retransmit_rate_pct = 0.0;
  uint64_t late_arrivals = 0;
  uint8_t congestion_level = 0;
  friend bool operator==(const SenderSnapshot&, const SenderSnapshot&) = default;
};

struct SessionSnapshot {
  uint64_t session_id = 0;
  uint64_t jitter_buffer_ms = 0;
  uint64_t total_packets = 0;
  uint64_t unique_packets = 0;
  uint64_t duplicates = 0;
  uint64_t errors = 0;
  uint64_t total_fec = 0;
  uint64_t used_fec = 0;
  uint64_t total_retransmits = 0;
  uint64_t file_size_bytes = 0;
  uint64_t delivered_bytes = 0;
  uint64_t created_at = 0;  // us on the engine's monotonic clock
  uint32_t label_id = 0;
  std::optional<std::string> device;
  std::optional<uint16_t> monitor_port;
  double min_owd_ms = 0.0;
  double max_owd_ms = 0.0;
  double min_jitter_ms = 0.0;
  double max_jitter_ms = 0.0;
  std::vector<SenderSnapshot> senders;
};

struct DashboardSnapshot {
  uint64_t timestamp_ms = 0;  // engine monotonic clock, not wall-clock time
  std::vector<SessionSnapshot> sessions;
};

class ServerMetricsState {
 public:
  // Readers: a copy of the record as the last statistics step left it.
  MetricsCounters counters() const;
  DashboardSnapshot snapshot() const;

  // The engine: replaces a record whole.
  void publish_counters(MetricsCounters c);
  void publish_snapshot(DashboardSnapshot s);

 private:
  mutable std::shared_mutex counters_mu_;
  MetricsCounters counters_;
  mutable std::shared_mutex snapshot_mu_;
  DashboardSnapshot snapshot_;
};

// Counts of senders and sessions that left the engine's tables (or whose statistics were
// restarted by a new attach), so the published totals keep them.
struct RetiredCounts {
  uint64_t packets_received = 0;
  uint64_t packets_lost = 0;
  uint64_t fec_recovered = 0;
  uint64_t writer_backpressure = 0;

  RetiredCounts& operator+=(const RetiredCounts& o) noexcept {
    packets_received += o.packets_received;
    packets_lost += o.packets_lost;
    fec_recovered += o.fec_recovered;
    writer_backpressure += o.writer_backpressure;
    return *this;
  }
};

}  // namespace corvane::receiver
