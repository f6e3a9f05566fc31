#include "client/telemetry/session_lines.hpp"

#include <fmt/format.h>

namespace corvane::session_log {

std::string iface_added(std::string_view friendly, uint8_t sender_id, std::string_view mac, std::string_view type,
                        std::string_view tx_mode, double cost_per_gb) {
  return fmt::format("[IFACE+] {} sid={} mac={} type={} tx={} cost={:.2f}/GB", friendly, sender_id, mac, type, tx_mode,
                     cost_per_gb);
}

std::string iface_backoff_cleared(std::string_view friendly) {
  return fmt::format("[IFACE+] {} handshake backoff cleared", friendly);
}

std::string iface_quic_retry_succeeded(std::string_view friendly) {
  return fmt::format("[IFACE+] {} (QUIC retry succeeded)", friendly);
}

std::string iface_removed(std::string_view friendly, RemovalCause cause) {
  const char* why = cause == RemovalCause::RemovedOrDisconnected ? "removed/disconnected"
                    : cause == RemovalCause::HandshakeTimeout    ? "handshake timeout"
                                                                 : "feedback timeout";
  return fmt::format("[IFACE-] {} ({})", friendly, why);
}

std::string iface_backoff_armed(std::string_view friendly, uint32_t consecutive, uint64_t backoff_s) {
  return fmt::format("[IFACE!] {} handshake backoff armed (#{}, {}s)", friendly, consecutive, backoff_s);
}

std::string iface_backoff_active(std::string_view friendly, uint64_t seconds_left) {
  return fmt::format("[IFACE!] {} handshake backoff active ({}s left)", friendly, seconds_left);
}

std::string duplicate_mac(std::string_view mac, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string text;
  for (const auto& [name, identity] : members) text += fmt::format("{}{} ({})", text.empty() ? "" : ", ", name, identity);
  return fmt::format("[IFACE!] duplicate MAC {}: {}", mac, text);
}

std::string carrier_down_ignored(std::string_view iface) {
  return fmt::format("[CARRIER] {} down ignored (sole survivor)", iface);
}

std::string liveness_fatal_errors(std::string_view friendly, uint32_t new_fatal) {
  return fmt::format("[LIVENESS] {} demoted (fatal send errors: {} new)", friendly, new_fatal);
}

std::string liveness_server_silent(std::string_view friendly) {
  return fmt::format("[LIVENESS] {} demoted (dispatch active, server recv=0)", friendly);
}

std::string path_state_change(std::string_view friendly, std::string_view from, std::string_view to, double rtt_ms,
                              double loss_ratio, double owd_ms) {
  return fmt::format("[PATH] {} {}-->{}  rtt={:.1f}ms loss={:.3f} owd={:.1f}ms", friendly, from, to, rtt_ms,
                     loss_ratio, owd_ms);
}

std::string probe_sent(std::string_view iface, std::string_view friendly) {
  return fmt::format("[PROBE] sent to {} ({})", iface, friendly);
}

}  // namespace corvane::session_log
