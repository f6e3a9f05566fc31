/*
 * Lists, for each configuration struct, which TOML key belongs to which member. Each Schema
 * specialisation has a fields() template that hands every key and member to a visitor, and
 * sections nest because a member can be a struct with a Schema of its own, from ClientConfigFile
 * down to single interface entries. The loader relies on this when it maps a document and when it
 * turns the loaded config back into a table to find unknown keys. A member left out here therefore
 * cannot be set from a file, and its key is reported as unknown.
 */
#pragma once
// TOML keys of the client's configuration, in declaration order (see toml_map.hpp for the
// mapping rules). Only the loader and its tests need this header.

#include "common/config/client_config.hpp"
#include "common/config/common_schema.hpp"
#include "common/config/toml_map.hpp"

namespace corvane::config::toml_map {

// The strings are the file format and the members are not: a member can be renamed freely, but
// changing a string breaks existing files.
template <>
struct Schema<InputConfig> {
  static constexpr std::string_view kName = "InputConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    // The loader accepts six names for this and refuses the load for any other.
    v.field("mode", s.mode);
    v.field("listen_port", s.listen_port);
    v.field("file_path", s.file_path);
    v.field("pull_address", s.pull_address);
    v.field("ffmpeg_path", s.ffmpeg_path);
    v.field("video_file_path", s.video_file_path);
    v.field("module_bin", s.module_bin);
    v.field("module_config", s.module_config);
    v.field("data_port", s.data_port);
    v.field("loop_file", s.loop_file);
  }
};

// Its four real-valued keys also have rows in the loader's check_float_ranges(). A new one needs a
// row there or a rule in validate(), or NaN and infinities would reach the config unnoticed.
template <>
struct Schema<CostSensitiveConfig> {
  static constexpr std::string_view kName = "CostSensitiveConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("enabled", s.enabled);
    v.field("latency_threshold_ms", s.latency_threshold_ms);
    v.field("degradation_hold_s", s.degradation_hold_s);
    v.field("recovery_hold_s", s.recovery_hold_s);
    v.field("min_primary_quality", s.min_primary_quality);
  }
};

// Shares its twelve keys with InterfaceOverride, which adds `enabled`, `cost_per_gb` and
// `iface_type`. A tuning key meant for both has to be listed in both.
template <>
struct Schema<InterfaceDefaults> {
  static constexpr std::string_view kName = "InterfaceDefaults";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("pacing_rate_bps", s.pacing_rate_bps);
    v.field("fec_redundancy_pct", s.fec_redundancy_pct);
    // Must be at least 1 and at most kMaxFecBlockSize, or the load fails; fec_window_size below
    // only draws a warning when it is too large.
    v.field("fec_block_size", s.fec_block_size);
    v.field("mode", s.mode);
    v.field("tx_mode", s.tx_mode);
    v.field("max_fec_redundancy_pct", s.max_fec_redundancy_pct);
    v.field("adaptive_fec", s.adaptive_fec);
    v.field("max_fec_share_of_target_pct", s.max_fec_share_of_target_pct);
    v.field("fec_mode", s.fec_mode);
    v.field("fec_window_size", s.fec_window_size);
    v.field("interleaver_depth", s.interleaver_depth);
    v.field("interleaver_max_hold_ms", s.interleaver_max_hold_ms);
  }
};

// Describes the entries of the interface maps. Members such as cost_per_gb, fec_mode and
// fec_block_size are optionals, so a key that is left out stays distinguishable from one set to a
// default, and the loader's rules skip it.
template <>
struct Schema<InterfaceOverride> {
  static constexpr std::string_view kName = "InterfaceOverride";
  static constexpr bool kPositionalNeedsAll = true;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("enabled", s.enabled);
    v.field("cost_per_gb", s.cost_per_gb);
    v.field("pacing_rate_bps", s.pacing_rate_bps);
    v.field("fec_redundancy_pct", s.fec_redundancy_pct);
    v.field("fec_block_size", s.fec_block_size);
    v.field("mode", s.mode);
    v.field("tx_mode", s.tx_mode);
    v.field("iface_type", s.iface_type);
    v.field("max_fec_redundancy_pct", s.max_fec_redundancy_pct);
    v.field("adaptive_fec", s.adaptive_fec);
    v.field("max_fec_share_of_target_pct", s.max_fec_share_of_target_pct);
    v.field("fec_mode", s.fec_mode);
    v.field("fec_window_size", s.fec_window_size);
    v.field("interleaver_depth", s.interleaver_depth);
    v.field("interleaver_max_hold_ms", s.interleaver_max_hold_ms);
  }
};

// `defaults` and `default` are two different tables: the first holds plain values, the second
// optional ones as in an override. The trailing underscore of default_ is there because `default`
// is a C++ keyword.
template <>
struct Schema<InterfacesConfig> {
  static constexpr std::string_view kName = "InterfacesConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("defaults", s.defaults);
    // entries() hands the visitor the container inside the map type. The listing order here does
    // not decide the order of the rules, which visit by_mac, by_name and then overrides.
    v.field("overrides", s.overrides.entries());
    v.field("default", s.default_);
    v.field("by_name", s.by_name.entries());
    v.field("by_mac", s.by_mac.entries());
  }
};

template <>
struct Schema<CongestionConfig> {
  static constexpr std::string_view kName = "CongestionConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("enable_probe_bw", s.enable_probe_bw);
    // Two key names lead to this one member. The loader's rule names the first in its message and
    // demands a finite value of at least 1.0.
    v.aliased("probe_bw_rest_s", "probe_bw_interval_s", s.probe_bw_rest_s);
    v.field("probe_bw_duration_s", s.probe_bw_duration_s);
    v.field("probe_bw_gain", s.probe_bw_gain);
    v.field("probe_rtt_interval_s", s.probe_rtt_interval_s);
    v.field("probe_rtt_duration_ms", s.probe_rtt_duration_ms);
    // Zero fails the load, as it would mean a ping on every pass of a path's loop.
    v.field("rtt_ping_interval_ms", s.rtt_ping_interval_ms);
    v.field("increase_step_limit", s.increase_step_limit);
    v.field("enable_ecn", s.enable_ecn);
    v.field("max_rate_multiplier", s.max_rate_multiplier);
    v.field("max_pacing_rate_bps", s.max_pacing_rate_bps);
    v.field("probe_bw_gain_cellular", s.probe_bw_gain_cellular);
    v.field("max_rate_multiplier_cellular", s.max_rate_multiplier_cellular);
    v.field("redistribution_grace_ms", s.redistribution_grace_ms);
    v.field("sustainable_window_s", s.sustainable_window_s);
    v.field("cc_reduce_floor_at_capacity", s.cc_reduce_floor_at_capacity);
    v.field("cc_reduce_floor_headroom", s.cc_reduce_floor_headroom);
    v.field("cc_floor_escape", s.cc_floor_escape);
    v.field("cc_floor_escape_frac", s.cc_floor_escape_frac);
    v.field("cc_reduce_floor_min_frac", s.cc_reduce_floor_min_frac);
    v.field("cc_floor_escape_clear_ticks", s.cc_floor_escape_clear_ticks);
    v.field("per_path_loss_client", s.per_path_loss_client);
  }
};

// Most real-valued keys here are range-checked by the loader; probing_rate_hz and
// probe_keepalive_pps are left to the code that uses them.
template <>
struct Schema<QualityScoringConfig> {
  static constexpr std::string_view kName = "QualityScoringConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("loss_penalty_exponent", s.loss_penalty_exponent);
    v.field("path_health_enabled", s.path_health_enabled);
    v.field("demotion_loss_threshold", s.demotion_loss_threshold);
    v.field("promotion_loss_threshold", s.promotion_loss_threshold);
    v.field("rtt_demotion_multiplier", s.rtt_demotion_multiplier);
    v.field("rtt_promotion_multiplier", s.rtt_promotion_multiplier);
    v.field("pf_timeout_cycles", s.pf_timeout_cycles);
    v.field("probing_good_count", s.probing_good_count);
    v.field("demoted_min_duration_s", s.demoted_min_duration_s);
    v.field("demoted_probe_interval_s", s.demoted_probe_interval_s);
    v.field("probing_rate_hz", s.probing_rate_hz);
    // Deprecated, like the two other adaptive_weight keys below, yet still listed: without its
    // line a file that sets it would get the unknown-key warning in place of the one that explains
    // the deprecation.
    v.field("adaptive_weight_exponent", s.adaptive_weight_exponent);
    v.field("relative_quality_threshold", s.relative_quality_threshold);
    v.field("scoring_method", s.scoring_method);
    v.field("owd_circuit_breaker_ratio", s.owd_circuit_breaker_ratio);
    v.field("retx_budget_per_tick", s.retx_budget_per_tick);
    v.field("owd_demotion_ratio", s.owd_demotion_ratio);
    v.field("cb3_keep_one_active", s.cb3_keep_one_active);
    v.field("adaptive_weight_max_ratio", s.adaptive_weight_max_ratio);
    v.field("adaptive_weight_min_floor_pct", s.adaptive_weight_min_floor_pct);
    v.field("probe_keepalive_pps", s.probe_keepalive_pps);
    v.field("owd_staleness_timeout_ms", s.owd_staleness_timeout_ms);
    v.field("cb3_demote_consecutive", s.cb3_demote_consecutive);
  }
};

// Some keys depend on each other: encryption_enabled needs hmac_auth_enabled, which in turn needs
// a hmac_key that parses. The loader checks that chain, and the cipher only when encryption is on.
template <>
struct Schema<SecurityConfig> {
  static constexpr std::string_view kName = "SecurityConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("transport", s.transport);
    v.field("server_cert_fingerprint", s.server_cert_fingerprint);
    v.field("quic_port", s.quic_port);
    v.field("dtls_enabled", s.dtls_enabled);
    v.field("server_cert_path", s.server_cert_path);
    v.field("psk", s.psk);
    v.field("hmac_auth_enabled", s.hmac_auth_enabled);
    v.field("hmac_key", s.hmac_key);
    v.field("encryption_enabled", s.encryption_enabled);
    v.field("cipher", s.cipher);
    v.field("device_path", s.device_path);
  }
};

template <>
struct Schema<MetricsConfig> {
  static constexpr std::string_view kName = "MetricsConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("enabled", s.enabled);
    v.field("websocket_port", s.websocket_port);
    // A 0 does not fail the load; the loader raises it to 1 and warns.
    v.field("websocket_interval_ms", s.websocket_interval_ms);
  }
};

// Holds the general keys first and the nested sections last. The schema of `logging` comes from
// common_schema.hpp because the server's file has the same table.
template <>
struct Schema<ClientConfig> {
  static constexpr std::string_view kName = "ClientConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    // The one key of this table declared as required. The loader joins it with server_port and
    // refuses anything that does not parse as a socket address, so an IPv6 address needs brackets.
    v.required("server_ip", s.server_ip);
    v.field("server_port", s.server_port);
    v.field("mtu", s.mtu, usize);
    v.field("target_bitrate_bps", s.target_bitrate_bps);
    // May exceed what the handshake can carry, as may min_jitter_buffer_ms and session_timeout_s;
    // the loader then warns that a smaller number is sent.
    v.field("jitter_buffer_ms", s.jitter_buffer_ms);
    v.field("min_jitter_buffer_ms", s.min_jitter_buffer_ms);
    v.field("time_sync_interval_s", s.time_sync_interval_s);
    v.field("time_sync_rounds", s.time_sync_rounds);
    v.field("strategy", s.strategy);
    v.field("session_timeout_s", s.session_timeout_s);
    v.field("handshake_timeout_s", s.handshake_timeout_s);
    v.field("handshake_retry_delay_s", s.handshake_retry_delay_s);
    v.field("handshake_backoff_enabled", s.handshake_backoff_enabled);
    v.field("handshake_backoff_base_s", s.handshake_backoff_base_s);
    v.field("handshake_backoff_max_s", s.handshake_backoff_max_s);
    v.field("discovery_probe_enabled", s.discovery_probe_enabled);
    // Limited together with the retries because they multiply: 11 probes of 10000 ms are 110 s of
    // a scan's longest duration.
    v.field("discovery_probe_timeout_ms", s.discovery_probe_timeout_ms);
    v.field("discovery_probe_retries", s.discovery_probe_retries);
    v.field("cross_path_fec_repair", s.cross_path_fec_repair);
    v.field("interleaver_engage_dwell_ms", s.interleaver_engage_dwell_ms);
    v.field("id_assign", s.id_assign);
    v.field("stream_label", s.stream_label);
    v.field("input", s.input);
    v.field("cost_sensitive", s.cost_sensitive);
    v.field("interfaces", s.interfaces);
    v.field("congestion", s.congestion);
    v.field("quality_scoring", s.quality_scoring);
    v.field("security", s.security);
    v.field("metrics", s.metrics);
    v.field("logging", s.logging);
  }
};

// Stands for the whole document, whose settings sit under a required `client` table. The loader
// keeps only that member, and its search for unknown keys starts inside the table.
template <>
struct Schema<ClientConfigFile> {
  static constexpr std::string_view kName = "ClientConfigFile";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.required("client", s.client);
  }
};

}  // namespace corvane::config::toml_map
