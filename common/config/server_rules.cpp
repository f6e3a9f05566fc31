#include "common/config/server_rules.hpp"

#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "common/auth/keys.hpp"

namespace corvane::config {
namespace {

// In the file modes each session writes to `address` with "-{session id}" added to its last
// name (before the extension): up to 21 bytes more. A name the file system cannot take would
// fail every session's open, so the handshakes that open sessions would all be dropped.
std::optional<std::string> output_file_name_fault(std::string_view address) {
  constexpr size_t kSessionSuffix = 21;  // "-" and up to 20 digits
  if (address.size() + kSessionSuffix >= PATH_MAX)
    return fmt::format("output.address is {} bytes long: with a session id added, more than the {} a path may have",
                       address.size(), PATH_MAX - 1);
  std::string_view rest = address;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
    if (slash > NAME_MAX)
      return fmt::format("output.address has a directory name of {} bytes, more than the {} a name may have", slash,
                         NAME_MAX);
  if (rest.size() + kSessionSuffix > NAME_MAX)
    return fmt::format("output.address ends in a name of {} bytes: {} with a session id added, more than the {} a "
                       "file name may have",
                       rest.size(), rest.size() + kSessionSuffix, NAME_MAX);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_broken_rule(const ServerConfig& cfg) {
  if (cfg.feedback_interval_ms == 0) return "feedback_interval_ms must be > 0";
  if (cfg.max_clients == 0) return "max_clients must be > 0";
  if (cfg.max_sessions == 0) return "max_sessions must be > 0";
  if (const auto& r = cfg.output.monitor_port_range; r && ((*r)[0] == 0 || (*r)[0] > (*r)[1]))
    return fmt::format("output.monitor_port_range [{}, {}] must satisfy 0 < lo <= hi", (*r)[0], (*r)[1]);
  if (cfg.output.mode == "file" || cfg.output.mode == "file+udp")
    if (auto fault = output_file_name_fault(cfg.output.address)) return fault;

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
