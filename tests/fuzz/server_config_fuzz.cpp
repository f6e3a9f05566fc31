// Feeds arbitrary documents to the server's configuration loader. Nothing may crash, hang or
// reach undefined behaviour; a refusal must say why; a configuration that loads must hold what
// the engine relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/config/server_loader.hpp"

using namespace corvane::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ConfigWarning> warnings;
  auto loaded = parse_server_config(text, &warnings);
  if (!loaded) {
    if (loaded.error().detail().empty() || !warnings.empty()) __builtin_trap();
    return 0;
  }
  for (const ConfigWarning& w : warnings)
    if (w.message.empty()) __builtin_trap();
  const ServerConfig& c = *loaded;
  if (c.feedback_interval_ms == 0 || c.max_clients == 0) __builtin_trap();
  if (const auto& r = c.output.monitor_port_range; r && ((*r)[0] == 0 || (*r)[0] > (*r)[1])) __builtin_trap();
  if (c.security.hmac_auth_enabled && !c.security.hmac_key) __builtin_trap();
  if (c.security.encryption_enabled && !c.security.hmac_auth_enabled) __builtin_trap();
  (void)c.security.data_cipher();
  (void)c.advertised_control_plane_port();
  return 0;
}
