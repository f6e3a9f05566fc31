#pragma once
// The settings of corvane-server: the `server` table of its TOML file with its sub-tables,
// every key at its default. Loaded once at start-up (config::load_server_config), never
// changed afterwards, moved into the receive engine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/auth/cipher.hpp"
#include "common/auth/keys.hpp"
#include "common/config/types.hpp"

namespace corvane::config {

// An inclusive port range [lo, hi], written as such in the file; the loader guarantees
// 0 < lo <= hi.
using PortRange = std::array<uint16_t, 2>;
inline bool in_port_range(const PortRange& r, uint16_t port) noexcept { return port >= r[0] && port <= r[1]; }

// `[server.output]`: what each session's stream becomes.
struct OutputConfig {
  std::string mode = "null";  // "udp", "file", "file+udp" (exact); anything else: no output
  std::string address = "127.0.0.1";
  uint16_t port = 7000;  // a session's port when neither the port map nor the range gives one
  std::string monitor_address = "127.0.0.1";
  std::optional<PortRange> monitor_port_range;  // one port per session, handed out lowest first
};

// `[server.security]`: transport, certificate and authentication.
struct ServerSecurityConfig {
  std::string transport = "quic";  // lower-cased "quic" or "both" starts the QUIC listener
  uint16_t quic_port = 443;
  std::string cert_path;  // PEM files used only when both paths are set; else a generated one
  std::string key_path;
  bool auto_generate_cert = true;  // accepted, not used
  bool dtls_enabled = false;       // accepted, not used
  bool hmac_auth_enabled = false;
  std::optional<std::string> hmac_key;  // fleet pre-shared key, hexadecimal
  bool encryption_enabled = false;
  std::string cipher = "aes256gcm";  // checked at load only when authentication and encryption are on
  std::string devices_path = "/etc/corvane/devices.toml";
  bool allow_fleet_psk = true;

  // The data-plane AEAD named by `cipher`. A bad name can only reach here while encryption
  // is off, when the value is never used.
  auth::DataCipher data_cipher() const noexcept { return auth::cipher_or_default(cipher); }
};

// Port of the dashboard when `[server.metrics]` is written without `websocket_port`, and when
// the whole table is left out (the two differ on purpose).
inline constexpr uint16_t kWebsocketPortInTable = 8765;
inline constexpr uint16_t kWebsocketPortNoTable = 8766;

// `[server.metrics]`: Prometheus, the dashboard and the CSV logs.
struct ServerMetricsConfig {
  bool enabled = true;
  uint16_t prometheus_port = 9090;
  uint16_t websocket_port = kWebsocketPortInTable;
  uint64_t websocket_interval_ms = 1000;
  std::string csv_log_dir;  // empty: no CSV logs
  bool congestion_csv_enabled = true;
};

// The section as it stands when the file has no `[server.metrics]` table at all.
inline ServerMetricsConfig metrics_without_table() {
  ServerMetricsConfig m;
  m.websocket_port = kWebsocketPortNoTable;
  return m;
}

// `[server.admin]`: the loopback administration API.
struct AdminConfig {
  bool enabled = false;
  uint16_t port = 8767;
  std::string token_path = "/etc/corvane/admin.token";
};

// The `server` table.
struct ServerConfig {
  std::string listen_address = "0.0.0.0";
  uint16_t listen_port = 6000;
  uint64_t jitter_buffer_ms = 2000;
  uint64_t min_jitter_buffer_ms = 50;
  uint64_t feedback_interval_ms = 200;  // > 0
  std::size_t max_clients = 50;         // > 0
  std::size_t max_sessions = 256;
  uint64_t session_timeout_s = 30;
  std::optional<uint16_t> control_plane_port;  // 0 behaves as absent
  OutputConfig output;
  ServerSecurityConfig security;
  ServerMetricsConfig metrics = metrics_without_table();
  LoggingConfig logging;
  AdminConfig admin;

  // The advertised control-plane port, if any (0 counts as none).
  std::optional<uint16_t> advertised_control_plane_port() const noexcept {
    if (control_plane_port && *control_plane_port != 0) return control_plane_port;
    return std::nullopt;
  }
};

}  // namespace corvane::config
