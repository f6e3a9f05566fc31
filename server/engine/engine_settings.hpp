#pragma once
// The server settings the receive engine reads on its data path, taken once from the
// configuration at start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/auth/cipher.hpp"
#include "common/auth/keys.hpp"
#include "common/config/server_config.hpp"

namespace corvane::receiver {

struct EngineSettings {
  uint64_t max_clients = 50;
  uint64_t max_sessions = 256;
  uint32_t feedback_interval_ms = 200;
  uint64_t jitter_buffer_ms = 2000;
  uint64_t min_jitter_buffer_ms = 50;
  uint64_t session_timeout_us = 30'000'000;
  uint16_t control_plane_port = 0;  // 0: not advertised
  // Present exactly when handshake authentication is on.
  std::optional<auth::PskKey> fleet_key;
  bool allow_fleet_psk = true;
  std::string devices_path = "/etc/corvane/devices.toml";
  bool encryption_enabled = false;
  auth::DataCipher cipher = auth::DataCipher::Aes256Gcm;
  // Output ports: the shared one and the optional per-session range [lo, hi].
  uint16_t output_port = 7000;
  std::optional<std::pair<uint16_t, uint16_t>> monitor_port_range;
  // Per-session CSV logs; empty: none.
  std::string csv_log_dir;
  bool congestion_csv_enabled = true;

  bool auth_enabled() const noexcept { return fleet_key.has_value(); }
};

// The engine's settings from a loaded and checked configuration. The fleet key is decoded
// again here; the configuration check has already refused a missing or invalid one.
EngineSettings settings_from_config(const config::ServerConfig& cfg);

// The FEC symbol size of the data path: sliding-window repairs carry symbols of this size.
inline constexpr size_t kSymbolSize = 1104;

}  // namespace corvane::receiver
