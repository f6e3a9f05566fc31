#include "common/config/interfaces.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/config/unicode_lower.hpp"
#include "common/log.hpp"

namespace corvane::config {
namespace {

constexpr std::string_view kTarget = "corvane_common::config";
constexpr std::string_view kQualityTarget = "corvane_common::quality";

// The levels of one interface, the MAC and name entries already looked up.
struct Levels {
  const InterfaceOverride* mac = nullptr;
  const InterfaceOverride* name = nullptr;
  const InterfaceOverride* common = nullptr;
  const InterfaceOverride* name2 = nullptr;
};

Levels levels_for(const InterfacesConfig& cfg, std::string_view name, std::string_view mac) {
  Levels l;
  if (!mac.empty()) l.mac = cfg.by_mac.get(mac);
  l.name = cfg.by_name.get(name);
  l.common = &cfg.default_;
  l.name2 = cfg.overrides.get(name);
  return l;
}

// MAC, name, default: the chain of every field.
template <class M>
auto first_set(const Levels& l, M m) -> std::remove_cvref_t<decltype(l.common->*m)> {
  for (const InterfaceOverride* o : {l.mac, l.name, l.common})
    if (o != nullptr && (o->*m)) return o->*m;
  return {};
}
// ... then `overrides` of the name, for the fields whose chain lists it.
template <class M>
auto first_set_with_name2(const Levels& l, M m) -> std::remove_cvref_t<decltype(l.common->*m)> {
  if (auto v = first_set(l, m)) return v;
  if (l.name2 != nullptr && (l.name2->*m)) return l.name2->*m;
  return {};
}

}  // namespace

Result<InterfaceType, ConfigError> parse_interface_type(std::string_view text) {
  const std::string s = unicode_lower(text);
  if (s == "ethernet") return InterfaceType::Ethernet;
  if (s == "wifi") return InterfaceType::WiFi;
  if (s == "cellular4g") return InterfaceType::Cellular4G;
  if (s == "cellular5g") return InterfaceType::Cellular5G;
  return ConfigError::invalid(
      fmt::format("unknown iface_type '{}', expected 'ethernet', 'wifi', 'cellular4g' or 'cellular5g'", s));
}

Result<TxMode, ConfigError> parse_tx_mode(std::string_view text) {
  const std::string s = unicode_lower(text);
  if (s == "full") return TxMode::Full;
  if (s == "adaptive") return TxMode::Adaptive;
  return ConfigError::invalid(fmt::format("unknown tx_mode '{}', expected 'full' or 'adaptive'", s));
}

TxMode parse_tx_mode_or_adaptive(std::string_view text) {
  auto r = parse_tx_mode(text);
  if (r) return *r;
  LOG_WARN(kTarget, "tx_mode parse fallback to Adaptive", {{"error", r.error().to_string()}});
  return TxMode::Adaptive;
}

std::string_view interface_type_text(InterfaceType t) noexcept {
  switch (t) {
    case InterfaceType::Ethernet: return "ethernet";
    case InterfaceType::WiFi: return "wifi";
    case InterfaceType::Cellular4G: return "cellular4g";
    case InterfaceType::Cellular5G: return "cellular5g";
  }
  return "ethernet";
}

bool resolve_interface_enabled(const InterfacesConfig& cfg, std::string_view name, std::string_view mac) {
  return first_set(levels_for(cfg, name, mac), &InterfaceOverride::enabled).value_or(true);
}

ResolvedInterfaceSettings resolve_interface_settings(const InterfacesConfig& cfg, std::string_view name,
                                                     std::string_view mac, InterfaceType classified) {
  const Levels l = levels_for(cfg, name, mac);
  const InterfaceDefaults& d = cfg.defaults;
  ResolvedInterfaceSettings r;

  // The type first: the per-type fallbacks follow the configured type.
  r.iface_type = classified;
  if (const auto text = first_set(l, &InterfaceOverride::iface_type)) {
    auto t = parse_interface_type(*text);
    if (t) r.iface_type = *t;
    else LOG_DEBUG(kQualityTarget, "iface_type parse fallback to classified type", {{"error", t.error().to_string()}});
  }
  const auto ti = static_cast<size_t>(r.iface_type);

  r.enabled = first_set(l, &InterfaceOverride::enabled).value_or(true);
  r.pacing_rate_bps = first_set_with_name2(l, &InterfaceOverride::pacing_rate_bps).value_or(d.pacing_rate_bps);
  r.fec_redundancy_pct = first_set_with_name2(l, &InterfaceOverride::fec_redundancy_pct)
                             .value_or(d.fec_redundancy_pct.value_or(kFallbackFecRedundancyPct[ti]));
  r.fec_block_size = first_set_with_name2(l, &InterfaceOverride::fec_block_size)
                         .value_or(d.fec_block_size.value_or(kFallbackFecBlockSize[ti]));
  r.max_fec_redundancy_pct =
      first_set_with_name2(l, &InterfaceOverride::max_fec_redundancy_pct).value_or(d.max_fec_redundancy_pct);
  r.adaptive_fec = first_set_with_name2(l, &InterfaceOverride::adaptive_fec).value_or(d.adaptive_fec);
  r.max_fec_share_of_target_pct = first_set_with_name2(l, &InterfaceOverride::max_fec_share_of_target_pct)
                                      .value_or(d.max_fec_share_of_target_pct);
  r.fec_mode = first_set_with_name2(l, &InterfaceOverride::fec_mode).value_or(d.fec_mode);
  const uint16_t window = first_set_with_name2(l, &InterfaceOverride::fec_window_size).value_or(d.fec_window_size);
  r.fec_window_size = std::clamp<uint16_t>(window, 1, kMaxFecWindowSize);
  r.cost_per_gb = first_set_with_name2(l, &InterfaceOverride::cost_per_gb).value_or(kFallbackCostPerGb[ti]);
  r.tx_mode = parse_tx_mode_or_adaptive(first_set(l, &InterfaceOverride::tx_mode).value_or(d.tx_mode));
  r.interleaver_depth =
      first_set(l, &InterfaceOverride::interleaver_depth).value_or(d.interleaver_depth.value_or(uint8_t{1}));
  r.interleaver_max_hold_ms =
      first_set(l, &InterfaceOverride::interleaver_max_hold_ms).value_or(d.interleaver_max_hold_ms);
  return r;
}

}  // namespace corvane::config
