#include "common/config/interfaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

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

// The resolutions that the loader's rules look at: (name, MAC) pairs.
std::vector<std::pair<std::string_view, std::string_view>> checked_interfaces(const InterfacesConfig& c) {
  std::vector<std::pair<std::string_view, std::string_view>> out{{"", ""}};
  for (const auto& [mac, _] : c.by_mac) out.emplace_back("", mac);
  for (const auto& [name, _] : c.by_name) out.emplace_back(name, "");
  for (const auto& [name, _] : c.overrides) out.emplace_back(name, "");
  return out;
}

// The text checks of rules 13 and 14: every place that sets the key, in the rules' order.
template <class Parse>
std::optional<ConfigError> check_texts(const InterfacesConfig& c, std::optional<std::string> InterfaceOverride::*m,
                                       const std::string* base, Parse parse) {
  std::vector<const std::optional<std::string>*> places;
  if (base != nullptr) {
    auto r = parse(*base);
    if (!r) return std::move(r).error();
  }
  places.push_back(&(c.default_.*m));
  for (const auto& [_, e] : c.by_name) places.push_back(&(e.*m));
  for (const auto& [_, e] : c.by_mac) places.push_back(&(e.*m));
  for (const auto* p : places) {
    if (!*p) continue;
    auto r = parse(**p);
    if (!r) return std::move(r).error();
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConfigError> InterfacesConfig::check_fec_redundancy() const {
  for (const auto& [name, mac] : checked_interfaces(*this)) {
    const Levels l = levels_for(*this, name, mac);
    const auto pct = first_set_with_name2(l, &InterfaceOverride::fec_redundancy_pct);
    const std::optional<uint8_t> eff = pct ? pct : defaults.fec_redundancy_pct;
    if (!eff) continue;
    const uint8_t max =
        first_set_with_name2(l, &InterfaceOverride::max_fec_redundancy_pct).value_or(defaults.max_fec_redundancy_pct);
    if (*eff > 100 || *eff > max)
      return ConfigError::invalid(fmt::format(
          "fec_redundancy_pct={} exceeds max_fec_redundancy_pct={} (or 100%); lower fec_redundancy_pct or raise "
          "max_fec_redundancy_pct",
          *eff, max));
  }
  return std::nullopt;
}

bool InterfacesConfig::has_unbudgeted_adaptive_fec() const {
  for (const auto& [name, mac] : checked_interfaces(*this)) {
    const Levels l = levels_for(*this, name, mac);
    const bool adaptive = first_set_with_name2(l, &InterfaceOverride::adaptive_fec).value_or(defaults.adaptive_fec);
    const uint8_t share = first_set_with_name2(l, &InterfaceOverride::max_fec_share_of_target_pct)
                              .value_or(defaults.max_fec_share_of_target_pct);
    if (adaptive && share == 0) return true;
  }
  return false;
}

std::optional<ConfigError> InterfacesConfig::check_tx_modes() const {
  return check_texts(*this, &InterfaceOverride::tx_mode, &defaults.tx_mode,
                     [](std::string_view t) { return parse_tx_mode(t); });
}

std::optional<ConfigError> InterfacesConfig::check_iface_types() const {
  return check_texts(*this, &InterfaceOverride::iface_type, nullptr,
                     [](std::string_view t) { return parse_interface_type(t); });
}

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
