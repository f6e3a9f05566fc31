#include "common/config/client_config.hpp"

#include <algorithm>
#include <limits>

#include "common/config/unicode_lower.hpp"

namespace corvane::config {

std::string default_scoring_method() { return "congestion_reactive"; }
std::string default_device_path() { return "/etc/corvane/device.toml"; }

namespace {

// First set value of `by_name(name)`, `default`, `overrides(name)`, then the base value.
template <class T, class Member>
std::optional<T> redundancy_chain(const InterfacesConfig& c, std::string_view name, Member m,
                                  std::optional<T> base) {
  if (const auto* e = c.by_name.get(name); e && (e->*m)) return *(e->*m);
  if (c.default_.*m) return *(c.default_.*m);
  if (const auto* e = c.overrides.get(name); e && (e->*m)) return *(e->*m);
  return base;
}

}  // namespace

FecRedundancyCheck InterfacesConfig::check_fec_redundancy_for(std::string_view name) const {
  const auto pct = redundancy_chain<uint8_t>(*this, name, &InterfaceOverride::fec_redundancy_pct,
                                             defaults.fec_redundancy_pct);
  const auto max = redundancy_chain<uint8_t>(*this, name, &InterfaceOverride::max_fec_redundancy_pct,
                                             std::optional<uint8_t>(defaults.max_fec_redundancy_pct));
  FecRedundancyCheck r;
  if (!pct) return r;
  r.fec_redundancy_pct = *pct;
  r.max_fec_redundancy_pct = *max;
  r.violation = *pct > 100 || *pct > *max;
  return r;
}

bool ClientConfig::probe_bw_enabled() const {
  if (congestion.enable_probe_bw) return *congestion.enable_probe_bw;
  const std::string s = unicode_lower(strategy);
  return s == "hybrid" || s == "high_bandwidth";
}

uint32_t ClientConfig::handshake_jitter_buffer_ms() const {
  return uint32_t(std::min<uint64_t>(jitter_buffer_ms, std::numeric_limits<uint32_t>::max()));
}
uint32_t ClientConfig::handshake_min_jitter_buffer_ms() const {
  return uint32_t(std::min<uint64_t>(min_jitter_buffer_ms, std::numeric_limits<uint32_t>::max()));
}
uint16_t ClientConfig::handshake_session_timeout_s() const {
  return uint16_t(std::min<uint64_t>(session_timeout_s, std::numeric_limits<uint16_t>::max()));
}

}  // namespace corvane::config
