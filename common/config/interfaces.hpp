#pragma once
// Texts of the interface settings and the per-interface resolution of `client.interfaces`.
//
// Every field of a path's settings is taken from the first level of its chain that sets it:
//   MAC    the `by_mac` entry of the interface's MAC text (only when that text is not empty)
//   name   the `by_name` entry of the interface name
//   common `default`
//   name2  the `overrides` entry of the name (only the FEC keys, the pacing rate and the cost)
//   base   `defaults`
// and, when no level sets it, the field's fallback (per interface type for the FEC block
// size, the redundancy and the cost).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/config/client_config.hpp"
#include "common/config/config_error.hpp"
#include "common/config/types.hpp"
#include "common/result.hpp"

namespace corvane::config {

// "ethernet", "wifi", "cellular4g", "cellular5g" after Unicode lower-casing (nothing
// trimmed); otherwise Invalid "unknown iface_type '{}', expected 'ethernet', 'wifi',
// 'cellular4g' or 'cellular5g'" with the lower-cased text.
Result<InterfaceType, ConfigError> parse_interface_type(std::string_view text);
// "full" or "adaptive" after Unicode lower-casing; otherwise Invalid "unknown tx_mode '{}',
// expected 'full' or 'adaptive'".
Result<TxMode, ConfigError> parse_tx_mode(std::string_view text);
// parse_tx_mode, or Adaptive after a WARN "tx_mode parse fallback to Adaptive".
TxMode parse_tx_mode_or_adaptive(std::string_view text);

std::string_view interface_type_text(InterfaceType t) noexcept;  // "ethernet", ...

// Per-type fallbacks, indexed by the InterfaceType ordinal.
inline constexpr uint16_t kFallbackFecBlockSize[kInterfaceTypeCount] = {8, 6, 4, 4};
inline constexpr uint8_t kFallbackFecRedundancyPct[kInterfaceTypeCount] = {5, 10, 20, 15};
inline constexpr double kFallbackCostPerGb[kInterfaceTypeCount] = {0.0, 0.0, 7.0, 10.0};

// The sliding-window repair of the widest window must fit one datagram: windows above this
// are cut to it, and a window below 1 is 1.
inline constexpr uint16_t kMaxFecWindowSize = 223;
// The server decodes blocks of at most this many source packets; a block of 65535 packets of
// 1104 bytes would also hold about 72 MB per path.
inline constexpr uint16_t kMaxFecBlockSize = 4096;

// The settings of one interface, every field resolved.
struct ResolvedInterfaceSettings {
  bool enabled = true;
  InterfaceType iface_type = InterfaceType::Ethernet;  // the configured one, else the classified one
  uint64_t pacing_rate_bps = 0;
  uint8_t fec_redundancy_pct = 0;
  uint16_t fec_block_size = 0;
  uint8_t max_fec_redundancy_pct = 0;
  bool adaptive_fec = true;
  uint8_t max_fec_share_of_target_pct = 0;
  std::string fec_mode;
  uint16_t fec_window_size = 0;  // within [1, kMaxFecWindowSize]
  double cost_per_gb = 0.0;
  TxMode tx_mode = TxMode::Adaptive;
  uint8_t interleaver_depth = 1;
  uint32_t interleaver_max_hold_ms = 0;
};

// Pure apart from the fallback events: an `iface_type` text that does not parse keeps the
// classified type (DEBUG "iface_type parse fallback to classified type", target
// corvane_common::quality), a `tx_mode` that does not parse gives Adaptive (WARN). A loaded
// configuration has neither. `mac` may be empty (no MAC level).
ResolvedInterfaceSettings resolve_interface_settings(const InterfacesConfig& cfg, std::string_view name,
                                                     std::string_view mac, InterfaceType classified);

// Only `enabled`, for the controller's check before it adds an interface.
bool resolve_interface_enabled(const InterfacesConfig& cfg, std::string_view name, std::string_view mac);

}  // namespace corvane::config
