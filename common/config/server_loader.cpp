#include "common/config/server_loader.hpp"

#include <fmt/format.h>

#include "common/config/client_loader.hpp"
#include "common/config/common_schema.hpp"
#include "common/config/file_text.hpp"
#include "common/config/server_rules.hpp"
#include "common/config/toml_map.hpp"

namespace corvane::config {

// The document: one required table, `server`; other top-level keys are ignored.
struct ServerConfigFile {
  ServerConfig server;
};

namespace toml_map {

template <>
struct Schema<ServerConfigFile> {
  static constexpr std::string_view kName = "ServerConfigFile";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.required("server", s.server);
  }
};

template <>
struct Schema<ServerConfig> {
  static constexpr std::string_view kName = "ServerConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("listen_address", s.listen_address);
    v.field("listen_port", s.listen_port);
    v.field("jitter_buffer_ms", s.jitter_buffer_ms);
    v.field("min_jitter_buffer_ms", s.min_jitter_buffer_ms);
    v.field("feedback_interval_ms", s.feedback_interval_ms);
    v.field("max_clients", s.max_clients, usize);
    v.field("max_sessions", s.max_sessions, usize);
    v.field("session_timeout_s", s.session_timeout_s);
    v.field("control_plane_port", s.control_plane_port);
    v.field("output", s.output);
    v.field("security", s.security);
    v.field("metrics", s.metrics);
    v.field("logging", s.logging);
    v.field("admin", s.admin);
  }
};

template <>
struct Schema<OutputConfig> {
  static constexpr std::string_view kName = "OutputConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("mode", s.mode);
    v.field("address", s.address);
    v.field("port", s.port);
    v.field("monitor_address", s.monitor_address);
    v.field("monitor_port_range", s.monitor_port_range);
  }
};

template <>
struct Schema<ServerSecurityConfig> {
  static constexpr std::string_view kName = "ServerSecurityConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("transport", s.transport);
    v.field("quic_port", s.quic_port);
    v.field("cert_path", s.cert_path);
    v.field("key_path", s.key_path);
    v.field("auto_generate_cert", s.auto_generate_cert);
    v.field("dtls_enabled", s.dtls_enabled);
    v.field("hmac_auth_enabled", s.hmac_auth_enabled);
    v.field("hmac_key", s.hmac_key);
    v.field("encryption_enabled", s.encryption_enabled);
    v.field("cipher", s.cipher);
    v.field("devices_path", s.devices_path);
    v.field("allow_fleet_psk", s.allow_fleet_psk);
  }
};

template <>
struct Schema<ServerMetricsConfig> {
  static constexpr std::string_view kName = "ServerMetricsConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("enabled", s.enabled);
    v.field("prometheus_port", s.prometheus_port);
    v.field("websocket_port", s.websocket_port);
    v.field("websocket_interval_ms", s.websocket_interval_ms);
    v.field("csv_log_dir", s.csv_log_dir);
    v.field("congestion_csv_enabled", s.congestion_csv_enabled);
  }
};

template <>
struct Schema<AdminConfig> {
  static constexpr std::string_view kName = "AdminConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("enabled", s.enabled);
    v.field("port", s.port);
    v.field("token_path", s.token_path);
  }
};

}  // namespace toml_map

namespace {

// Positions of `metrics` among the keys of `server` and of `websocket_port` among those of
// `metrics`, for the positional (array) form.
constexpr size_t kMetricsIndex = 11;
constexpr size_t kWebsocketPortIndex = 2;

// The `server` node maps onto a ServerConfig whose metrics start at the no-table defaults
// (dashboard on 8766). A `metrics` table that is written but leaves `websocket_port` out
// gets the in-table default, 8765, instead.
bool metrics_written_without_port(const toml::node& server) {
  const toml::node* metrics = nullptr;
  if (const toml::table* t = server.as_table()) metrics = t->get("metrics");
  else if (const toml::array* a = server.as_array(); a && a->size() > kMetricsIndex) metrics = a->get(kMetricsIndex);
  if (metrics == nullptr) return false;
  if (const toml::table* t = metrics->as_table()) return !t->contains("websocket_port");
  if (const toml::array* a = metrics->as_array()) return a->size() <= kWebsocketPortIndex;
  return false;
}

// What loads but would surprise an operator: keys the server does not know (by their dotted
// path below `server`), then an output mode that emits nothing.
void find_warnings(const toml::node& server, const ServerConfig& cfg, std::vector<ConfigWarning>& out) {
  if (const toml::table* file = server.as_table()) {
    std::vector<std::string> unknown;
    find_unknown_keys("", *file, toml_map::to_table(cfg), unknown);
    for (auto& key : unknown)
      out.push_back({"config: unknown key ignored (typo? or from a newer version)", {{"key", std::move(key)}}});
  }
  const std::string& mode = cfg.output.mode;
  if (mode != "udp" && mode != "file" && mode != "file+udp" && mode != "null")
    out.push_back({"config: output mode emits nothing (the modes are \"udp\", \"file\" and \"file+udp\"; "
                   "\"null\" for no output)",
                   {{"mode", mode}}});
}

}  // namespace

Result<ServerConfig, ConfigError> parse_server_config(std::string_view text, std::vector<ConfigWarning>* warnings) {
  auto doc = toml_map::parse(text);
  if (!doc) return ConfigError::parse(toml_map::format_report(text, doc.error()));
  auto file = toml_map::map_struct<ServerConfigFile>(*doc);
  if (!file) return ConfigError::parse(toml_map::format_report(text, file.error()));
  ServerConfig cfg = std::move(file->server);
  if (metrics_written_without_port(*doc->get("server"))) cfg.metrics.websocket_port = kWebsocketPortInTable;

  if (auto broken = first_broken_rule(cfg)) return ConfigError::invalid(std::move(*broken));
  if (warnings) find_warnings(*doc->get("server"), cfg, *warnings);
  return cfg;
}

Result<ServerConfig, ConfigError> load_server_config(const std::filesystem::path& path,
                                                     std::vector<ConfigWarning>* warnings) {
  auto text = read_text_file(path.string());
  if (!text) return ConfigError::io(std::move(text.error().text));
  return parse_server_config(*text, warnings);
}

}  // namespace corvane::config
