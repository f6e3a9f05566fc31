#include "common/config/server_rules.hpp"

#include <fmt/format.h>

#include "common/auth/keys.hpp"

namespace corvane::config {

std::optional<std::string> first_broken_rule(const ServerConfig& cfg) {
  if (cfg.feedback_interval_ms == 0) return "feedback_interval_ms must be > 0";
  if (cfg.max_clients == 0) return "max_clients must be > 0";
  if (cfg.max_sessions == 0) return "max_sessions must be > 0";
  if (const auto& r = cfg.output.monitor_port_range; r && ((*r)[0] == 0 || (*r)[0] > (*r)[1]))
    return fmt::format("output.monitor_port_range [{}, {}] must satisfy 0 < lo <= hi", (*r)[0], (*r)[1]);

  const ServerSecurityConfig& sec = cfg.security;
  if (sec.hmac_auth_enabled) {
    if (!sec.hmac_key) return "hmac_auth_enabled=true requires hmac_key (hex, >= 16 bytes)";
    // Only the verdicts count here; the engine decodes the key again when it starts.
    if (auto key = auth::parse_hmac_key(*sec.hmac_key); !key) return fmt::format("hmac_key invalid: {}", key.error());
    if (sec.encryption_enabled) {
      if (auto cipher = auth::parse_cipher(sec.cipher); !cipher) return cipher.error();
    }
  } else if (sec.encryption_enabled) {
    return "encryption_enabled=true requires hmac_auth_enabled=true (the AEAD key derives from the PSK)";
  }
  return std::nullopt;
}

}  // namespace corvane::config
