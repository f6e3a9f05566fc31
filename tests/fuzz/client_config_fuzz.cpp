// Feeds arbitrary documents to the client's configuration loader. Nothing may crash, hang or
// reach undefined behaviour; a refusal must say why; a configuration that loads must hold what
// its users rely on (rules passed, every real-valued key in its range, every interface
// resolvable), and written back it must load again to the same configuration.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/config/client_loader.hpp"
#include "common/config/client_schema.hpp"
#include "common/config/interfaces.hpp"
#include "common/config/toml_map.hpp"

using namespace corvane::config;

namespace {

void resolve_all(const InterfacesConfig& ifs) {
  auto check = [](const ResolvedInterfaceSettings& s) {
    if (s.fec_window_size < 1 || s.fec_window_size > kMaxFecWindowSize) __builtin_trap();
    if (!std::isfinite(s.cost_per_gb) || s.cost_per_gb < 0.0) __builtin_trap();
  };
  check(resolve_interface_settings(ifs, "", "", InterfaceType::Ethernet));
  for (const auto& [mac, e] : ifs.by_mac) check(resolve_interface_settings(ifs, "", mac, InterfaceType::WiFi));
  for (const auto& [name, e] : ifs.by_name) check(resolve_interface_settings(ifs, name, "", InterfaceType::Cellular4G));
  for (const auto& [name, e] : ifs.overrides) check(resolve_interface_settings(ifs, name, "", InterfaceType::Cellular5G));
}

// toml++ 3.3 prints a key holding a tab, a line break or a single quote bare, which no parser
// reads back (it checks every other character). The product never prints a configuration, it
// only compares tables, so such a key is the printer's limit, not a loader fault: the text
// round trip below is left out for it.
bool printable_keys(const InterfacesConfig& ifs) {
  for (const InterfaceOverrideMap* m : {&ifs.overrides, &ifs.by_name, &ifs.by_mac})
    for (const auto& [key, e] : *m)
      if (key.find_first_of("\t\n'") != std::string::npos) return false;
  return true;
}

std::string written_back(const ClientConfig& c) {
  toml::table client = toml_map::to_table(c);
  // Written back for the unknown-key check, an aliased key stands under both its names.
  if (toml::table* congestion = client["congestion"].as_table()) congestion->erase("probe_bw_interval_s");
  toml::table root;
  root.insert("client", std::move(client));
  std::ostringstream out;
  out << root;
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = load_client_config_text(text);
  if (!loaded) {
    if (loaded.error().detail().empty()) __builtin_trap();
    return 0;
  }
  const ClientConfig& c = loaded->config;
  if (c.mtu < 64 || c.mtu > 1454 || c.target_bitrate_bps == 0) __builtin_trap();
  if (!std::isfinite(c.time_sync_interval_s) || c.time_sync_interval_s <= 0.0) __builtin_trap();
  if (!(c.congestion.probe_bw_rest_s >= 1.0) || !std::isfinite(c.congestion.probe_bw_rest_s)) __builtin_trap();
  for (const double v : {c.cost_sensitive.degradation_hold_s, c.cost_sensitive.recovery_hold_s,
                         c.congestion.probe_bw_duration_s, c.congestion.probe_rtt_interval_s,
                         c.congestion.sustainable_window_s, c.quality_scoring.demoted_min_duration_s,
                         c.quality_scoring.demoted_probe_interval_s})
    if (!(v >= 0.0 && v <= 1e9)) __builtin_trap();
  if (c.metrics.websocket_interval_ms == 0) __builtin_trap();
  (void)c.probe_bw_enabled();
  if (c.handshake_session_timeout_s() != std::min<uint64_t>(c.session_timeout_s, UINT16_MAX)) __builtin_trap();
  resolve_all(c.interfaces);

  // What loaded, written back, loads again and writes back the same.
  if (!printable_keys(c.interfaces)) return 0;
  const std::string once = written_back(c);
  auto again = load_client_config_text(once);
  if (!again) __builtin_trap();
  if (written_back(again->config) != once) __builtin_trap();
  return 0;
}
