#pragma once
// The client's configuration: the one top table `client` of its TOML file and its
// sections, as plain data with every default. Built once by config::load_client_config
// (common/config/client_loader.hpp) on the main thread, never changed afterwards, and handed
// out by value.
//
// Member order is the key order of the file (also the positional array form and the order
// in which the configuration is written back for the unknown-key check).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/config_error.hpp"
#include "common/config/types.hpp"

namespace corvane::config {

std::string default_scoring_method();  // "congestion_reactive"
std::string default_device_path();     // "/etc/corvane/device.toml"

// `client.input`: where the one MPEG-TS stream comes from.
struct InputConfig {
  std::string mode = "dummy";  // "dummy", "file", "listen", "udp_listen", "pull", "module"
  uint16_t listen_port = 5000;
  std::string file_path;
  std::string pull_address;
  std::string ffmpeg_path;      // kept; nothing reads it
  std::string video_file_path;  // kept; nothing reads it
  std::string module_bin;
  std::string module_config;  // empty: no "--config" argument for the module
  uint16_t data_port = 0;     // 0: a free port chosen by the system
  bool loop_file = false;
};

// `client.cost_sensitive`: the controller's cost router.
struct CostSensitiveConfig {
  bool enabled = false;
  double latency_threshold_ms = 200.0;
  double degradation_hold_s = 3.0;
  double recovery_hold_s = 5.0;
  double min_primary_quality = 2.0;
};

// `client.interfaces.defaults`: base values, the last level of the per-interface resolution.
struct InterfaceDefaults {
  uint64_t pacing_rate_bps = 1'000'000;
  std::optional<uint8_t> fec_redundancy_pct;  // unset everywhere: per-type fallback
  std::optional<uint16_t> fec_block_size;     // unset everywhere: per-type fallback
  std::string mode = "FEC";                   // kept; no behaviour depends on it
  std::string tx_mode = "ADAPTIVE";
  uint8_t max_fec_redundancy_pct = 30;
  bool adaptive_fec = true;
  uint8_t max_fec_share_of_target_pct = 30;  // 0: no wire-rate FEC budget
  std::string fec_mode = "sliding_window";   // or "block" (deprecated)
  uint16_t fec_window_size = 32;
  std::optional<uint8_t> interleaver_depth;  // unset everywhere: 1
  uint32_t interleaver_max_hold_ms = 50;
};

// The value of `interfaces.default` and of every entry of `overrides`, `by_name`, `by_mac`.
// Every key is unset unless the file sets it.
struct InterfaceOverride {
  std::optional<bool> enabled;
  std::optional<double> cost_per_gb;
  std::optional<uint64_t> pacing_rate_bps;
  std::optional<uint8_t> fec_redundancy_pct;
  std::optional<uint16_t> fec_block_size;
  std::optional<std::string> mode;
  std::optional<std::string> tx_mode;
  std::optional<std::string> iface_type;
  std::optional<uint8_t> max_fec_redundancy_pct;
  std::optional<bool> adaptive_fec;
  std::optional<uint8_t> max_fec_share_of_target_pct;
  std::optional<std::string> fec_mode;
  std::optional<uint16_t> fec_window_size;
  std::optional<uint8_t> interleaver_depth;
  std::optional<uint32_t> interleaver_max_hold_ms;
};

// Overrides keyed by interface name or MAC text; lookup is byte for byte (case-sensitive,
// nothing trimmed). Iteration is in key order, which carries no meaning but keeps the
// loader's messages reproducible.
class InterfaceOverrideMap {
 public:
  using Map = std::map<std::string, InterfaceOverride, std::less<>>;

  const InterfaceOverride* get(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  InterfaceOverride& operator[](const std::string& key) { return entries_[key]; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }
  Map& entries() { return entries_; }
  const Map& entries() const { return entries_; }

 private:
  Map entries_;
};

// Outcome of the FEC-redundancy check for one interface name.
struct FecRedundancyCheck {
  bool violation = false;
  uint8_t fec_redundancy_pct = 0;      // meaningless when no level sets it
  uint8_t max_fec_redundancy_pct = 0;
};

// `client.interfaces`. The five keys are siblings; `default` is a C++ keyword, hence
// `default_`.
struct InterfacesConfig {
  InterfaceDefaults defaults;
  InterfaceOverrideMap overrides;  // per-name, consulted after `default_`
  InterfaceOverride default_;      // applies to every interface
  InterfaceOverrideMap by_name;    // per-name, consulted before `default_`
  InterfaceOverrideMap by_mac;     // per-MAC (lower-case "aa:bb:..."), consulted first

  // Chain by_name(name), default, overrides(name), defaults for the redundancy and its
  // maximum; the violation is a redundancy above 100 or above the maximum.
  FecRedundancyCheck check_fec_redundancy_for(std::string_view name) const;

  // The loader's checks, pure. Rules over resolved values look at these interfaces, in
  // order: the baseline (empty name, no MAC), each `by_mac` key as a MAC with an empty name,
  // each `by_name` key and each `overrides` key as a name without a MAC.
  // The first resolution whose redundancy exceeds 100 or its maximum.
  std::optional<ConfigError> check_fec_redundancy() const;
  // Some resolution has adaptive FEC on and a FEC share of 0 (no wire-rate budget).
  bool has_unbudgeted_adaptive_fec() const;
  // `tx_mode` of defaults, default, by_name entries, by_mac entries, where set.
  std::optional<ConfigError> check_tx_modes() const;
  // `iface_type` of default, by_name entries, by_mac entries, where set.
  std::optional<ConfigError> check_iface_types() const;
};

// `client.congestion`: the per-path congestion controller and the bandwidth probing.
struct CongestionConfig {
  std::optional<bool> enable_probe_bw;  // unset: the strategy decides (ClientConfig::probe_bw_enabled)
  double probe_bw_rest_s = 10.0;        // alias probe_bw_interval_s; >= 1.0
  double probe_bw_duration_s = 2.0;
  double probe_bw_gain = 1.25;
  double probe_rtt_interval_s = 10.0;
  uint64_t probe_rtt_duration_ms = 200;
  uint64_t rtt_ping_interval_ms = 50;
  uint32_t increase_step_limit = 10;
  bool enable_ecn = true;
  double max_rate_multiplier = 5.0;
  std::optional<uint64_t> max_pacing_rate_bps;  // set: caps every path, replacing the multiples
  double probe_bw_gain_cellular = 1.1;
  double max_rate_multiplier_cellular = 2.0;
  uint64_t redistribution_grace_ms = 5000;
  double sustainable_window_s = 10.0;
  bool cc_reduce_floor_at_capacity = false;
  double cc_reduce_floor_headroom = 0.95;
  bool cc_floor_escape = false;
  double cc_floor_escape_frac = 0.0;
  double cc_reduce_floor_min_frac = 0.0;
  uint32_t cc_floor_escape_clear_ticks = 0;
  bool per_path_loss_client = true;
};

// `client.quality_scoring`: path scoring, health state machine, circuit breakers.
struct QualityScoringConfig {
  double loss_penalty_exponent = 1.5;
  bool path_health_enabled = true;
  double demotion_loss_threshold = 0.05;
  double promotion_loss_threshold = 0.01;
  double rtt_demotion_multiplier = 2.0;
  double rtt_promotion_multiplier = 1.5;
  uint32_t pf_timeout_cycles = 10;
  uint32_t probing_good_count = 5;
  double demoted_min_duration_s = 10.0;
  double demoted_probe_interval_s = 5.0;
  double probing_rate_hz = 2.0;
  double adaptive_weight_exponent = 4.0;  // deprecated: read and kept, no effect
  double relative_quality_threshold = 0.7;
  std::string scoring_method = default_scoring_method();
  double owd_circuit_breaker_ratio = 0.85;
  uint32_t retx_budget_per_tick = 20;
  double owd_demotion_ratio = 0.9;
  bool cb3_keep_one_active = true;
  double adaptive_weight_max_ratio = 10.0;     // deprecated
  double adaptive_weight_min_floor_pct = 0.2;  // deprecated
  double probe_keepalive_pps = 1.0;
  uint64_t owd_staleness_timeout_ms = 1500;
  uint32_t cb3_demote_consecutive = 3;
};

// `client.security`: transport, handshake authentication, data protection.
struct SecurityConfig {
  std::string transport = "udp";  // "udp", "quic" or "tcp_fallback"
  std::string server_cert_fingerprint;
  uint16_t quic_port = 443;
  bool dtls_enabled = false;        // kept; nothing acts on it
  std::string server_cert_path;     // kept; nothing acts on it
  std::optional<std::string> psk;   // kept; the fleet key is hmac_key
  bool hmac_auth_enabled = false;
  std::optional<std::string> hmac_key;  // hex, >= 16 bytes; required with hmac_auth_enabled
  bool encryption_enabled = false;
  std::string cipher = default_cipher();
  std::string device_path = default_device_path();
};

// `client.metrics`: the live metrics feed.
struct MetricsConfig {
  bool enabled = false;
  uint16_t websocket_port = 8765;
  uint64_t websocket_interval_ms = 1000;  // the loader raises 0 to 1
};

struct ClientConfig {
  std::string server_ip;  // required; an IP literal (IPv6 in brackets), checked at session start
  uint16_t server_port = 6000;
  uint64_t mtu = 1316;  // 64 to 1454
  uint64_t target_bitrate_bps = 1'000'000;
  uint64_t jitter_buffer_ms = 2000;   // 0: the server's value
  uint64_t min_jitter_buffer_ms = 50;  // 0: the server's value
  double time_sync_interval_s = 60.0;
  uint32_t time_sync_rounds = 10;
  std::string strategy = "low_latency";  // any letter case; checked at session start
  uint64_t session_timeout_s = 15;       // 0: the server's value
  uint64_t handshake_timeout_s = 15;
  // The longest wait between resends of an unanswered Handshake (0.5 s, then doubling up to
  // this); 0: no resend. One second: a server that comes back is found within a second.
  uint64_t handshake_retry_delay_s = 1;
  bool handshake_backoff_enabled = true;
  uint64_t handshake_backoff_base_s = 60;
  uint64_t handshake_backoff_max_s = 600;
  bool discovery_probe_enabled = false;
  uint64_t discovery_probe_timeout_ms = 800;
  uint32_t discovery_probe_retries = 1;
  bool cross_path_fec_repair = true;
  uint32_t interleaver_engage_dwell_ms = 750;
  bool id_assign = false;
  std::optional<std::string> stream_label;

  InputConfig input;
  CostSensitiveConfig cost_sensitive;
  InterfacesConfig interfaces;
  CongestionConfig congestion;
  QualityScoringConfig quality_scoring;
  SecurityConfig security;
  MetricsConfig metrics;
  LoggingConfig logging;

  // The effective `enable_probe_bw`: the key when set, else true exactly for the strategies
  // "hybrid" and "high_bandwidth" (any letter case, nothing trimmed).
  bool probe_bw_enabled() const;

  // The Handshake carries these in 32 and 16 bits; larger values saturate instead of
  // wrapping (a wrapped timeout could become 0, "the server's value", or a tiny one).
  uint32_t handshake_jitter_buffer_ms() const;
  uint32_t handshake_min_jitter_buffer_ms() const;
  uint16_t handshake_session_timeout_s() const;
};

// The root of the file: only `client` is read; other root keys are skipped.
struct ClientConfigFile {
  ClientConfig client;
};

}  // namespace corvane::config
