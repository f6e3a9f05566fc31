#pragma once
// The client's live picture of the session for the metrics feed: written by the dispatch
// thread, read by the feed publisher, behind one read-write lock.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace corvane::controller {

struct InterfaceSnapshot {
  std::string name;
  uint8_t sender_id = 0;
  uint64_t pacing_rate_bps = 0;
  double rtt_ms = 0.0;
  double loss_ratio = 0.0;
  double quality_score = 0.0;
  std::string cc_state;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t retransmits = 0;
  uint64_t nack_count = 0;
  uint8_t fec_redundancy_pct = 0;
  uint16_t fec_block_size = 0;
  double cost_per_gb = 0.0;
  std::string tx_mode;
  std::string path_health_state;
  uint8_t interleaver_depth = 0;
  bool interleaver_engaged = false;
  bool interleaver_clamp_applied = false;
  uint64_t interleaver_emitted = 0;
  uint64_t interleaver_force_flushes = 0;
  uint32_t interleaver_max_blocks_buffered = 0;
  double p99_hol_recovery_latency_ms = 0.0;
};

struct ClientMetricsState {
  uint32_t active_interfaces = 0;
  uint64_t aggregate_throughput_bps = 0;
  std::string cost_router_state;
  std::string strategy;
  uint64_t session_id = 0;
  uint64_t target_bitrate_bps = 0;
  uint64_t jitter_buffer_ms = 0;
  uint64_t server_unique_delivered = 0;
  uint64_t server_total_duplicates = 0;
  uint64_t server_late_packets = 0;
  uint64_t cross_path_fec_repairs_sent = 0;
  uint64_t cross_path_fec_repairs_dropped = 0;
  bool control_plane_advertised = false;
  uint16_t control_plane_port = 0;
  std::vector<InterfaceSnapshot> interfaces;
};

struct SharedMetricsState {
  std::shared_mutex mu;
  ClientMetricsState state;
};

}  // namespace corvane::controller
