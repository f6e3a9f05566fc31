#include "server/engine/engine_settings.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvane::receiver {

EngineSettings settings_from_config(const config::ServerConfig& cfg) {
  EngineSettings s;
  s.max_clients = cfg.max_clients;
  s.max_sessions = cfg.max_sessions;
  s.feedback_interval_ms = cfg.feedback_interval_ms > UINT32_MAX ? UINT32_MAX : uint32_t(cfg.feedback_interval_ms);
  s.jitter_buffer_ms = cfg.jitter_buffer_ms;
  s.min_jitter_buffer_ms = cfg.min_jitter_buffer_ms;
  s.session_timeout_us = cfg.session_timeout_s > UINT64_MAX / 1'000'000 ? UINT64_MAX : cfg.session_timeout_s * 1'000'000;
  s.control_plane_port = cfg.advertised_control_plane_port().value_or(0);
  const config::ServerSecurityConfig& sec = cfg.security;
  if (sec.hmac_auth_enabled) {
    auto key = auth::parse_hmac_key(sec.hmac_key.value_or(""));
    if (!key) {
      std::fputs("hmac_key validated at config load\n", stderr);
      std::abort();
    }
    s.fleet_key = std::move(key).value();
  }
  s.allow_fleet_psk = sec.allow_fleet_psk;
  s.devices_path = sec.devices_path;
  s.encryption_enabled = sec.encryption_enabled;
  s.cipher = sec.data_cipher();
  s.output_port = cfg.output.port;
  if (cfg.output.monitor_port_range) {
    const auto& r = *cfg.output.monitor_port_range;
    s.monitor_port_range = std::pair<uint16_t, uint16_t>{r[0], r[1]};
  }
  s.csv_log_dir = cfg.metrics.csv_log_dir;
  s.congestion_csv_enabled = cfg.metrics.congestion_csv_enabled;
  return s;
}

}  // namespace corvane::receiver
