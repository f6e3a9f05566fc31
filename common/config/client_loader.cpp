/*
 * Turns the text of a client configuration file into a checked ClientConfig plus a list of
 * warnings. Text is parsed, mapped onto the structs and compared with the mapped result to find
 * unknown keys; then validate() applies the hard rules, check_float_ranges() replaces senseless
 * real numbers with defaults, and warn_after_rules() reports risky or deprecated settings. The
 * order matters: the first two stages after mapping only read the config, the last two may change
 * it. An error at any stage discards the config together with the warnings gathered so far.
 */
#include "common/config/client_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/auth/keys.hpp"
#include "common/config/client_schema.hpp"
#include "common/config/file_text.hpp"
#include "common/config/interfaces.hpp"
#include "common/config/toml_map.hpp"
#include "common/transport/socket_addr.hpp"

namespace corvane::config {
namespace {

using toml_map::format_float;

// The mtu message in validate() spells this bound out as 64, so the two have to change together.
constexpr uint64_t kMinMtu = 64;
constexpr uint64_t kMaxMtu = 1454;
// Only a warning threshold for the ARQ strategies; a smaller buffer still loads and keeps its
// value.
constexpr uint64_t kArqMinJitterBufferMs = 250;

// Renders the permitted values for an error message, e.g. {"udp", "quic"} becomes ["udp", "quic"].
std::string quoted_list(std::initializer_list<std::string_view> values) {
  std::string out = "[";
  for (const auto v : values) {
    // Size 1 means only the opening bracket is there, so the first value gets no comma.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\"", v);
  }
  return out + "]";
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Every override of the section with where it sits, in the rules' order after `default`:
// by_mac, by_name, overrides.
template <class F>
void for_each_entry(const InterfacesConfig& c, F f) {
  for (const auto& [k, e] : c.by_mac) f(fmt::format("interfaces.by_mac.{}", k), e);
  for (const auto& [k, e] : c.by_name) f(fmt::format("interfaces.by_name.{}", k), e);
  for (const auto& [k, e] : c.overrides) f(fmt::format("interfaces.overrides.{}", k), e);
}

// Returns an optional so that a rule can write `return invalid(...)`, with nullopt standing for
// "passed" in every rule.
std::optional<ConfigError> invalid(std::string message) { return ConfigError::invalid(std::move(message)); }

// An absent cost passes. The isfinite test is needed because NaN < 0.0 is false and would slip
// through the second comparison.
std::optional<ConfigError> check_cost(std::optional<double> v) {
  if (v && (!std::isfinite(*v) || *v < 0.0))
    return invalid(fmt::format("cost_per_gb={} is invalid (must be finite and >= 0)", format_float(*v)));
  return std::nullopt;
}

std::optional<ConfigError> check_fec_mode(const std::string& v) {
  if (v != "block" && v != "sliding_window")
    return invalid(fmt::format("fec_mode='{}' is not 'block' or 'sliding_window'", v));
  return std::nullopt;
}

// Both bounds are inclusive, so 10000 passes for [1, 10000] and 10001 fails.
std::optional<ConfigError> check_range(std::string_view key, uint64_t value, uint64_t lo, uint64_t hi) {
  if (value < lo || value > hi) return invalid(fmt::format("{}={} out of range [{}, {}]", key, value, lo, hi));
  return std::nullopt;
}

// Counts and periods whose extremes the types allow but that leave the client useless: a
// ping on every pass of a path's loop, a time-sync cycle (one exchange every 100 ms) or an
// interface scan that never ends, FEC blocks the server cannot decode.
std::optional<ConfigError> check_counts_and_periods(const ClientConfig& c) {
  if (c.congestion.rtt_ping_interval_ms == 0) return invalid("congestion.rtt_ping_interval_ms must be > 0");
  // At 100 ms an exchange, 100 rounds keep a cycle to about 10 s; 0 rounds is accepted.
  if (auto e = check_range("time_sync_rounds", c.time_sync_rounds, 0, 100)) return e;
  // One scan lasts 2 s plus up to (retries + 1) probe time-outs: at most 112 s.
  std::optional<ConfigError> err = check_range("discovery_probe_timeout_ms", c.discovery_probe_timeout_ms, 1, 10000);
  if (!err) err = check_range("discovery_probe_retries", c.discovery_probe_retries, 0, 10);
  // Shares `err` by reference and does nothing once it is set, so the first failure survives the
  // calls below. An override without the key is nullopt and is skipped; a value that is present
  // must be at least 1.
  const auto block = [&](const std::string& where, std::optional<uint16_t> v) {
    if (!err && v) err = check_range(where + ".fec_block_size", *v, 1, kMaxFecBlockSize);
  };
  block("interfaces.defaults", c.interfaces.defaults.fec_block_size);
  block("interfaces.default", c.interfaces.default_.fec_block_size);
  for_each_entry(c.interfaces, [&](const std::string& where, const InterfaceOverride& e) { block(where, e.fec_block_size); });
  return err;
}

// The rules in their order; the first failure is the load's error.
std::optional<ConfigError> validate(const ClientConfig& c) {
  // The session joins it with the port as a socket address; a text that cannot form one
  // (a host name, an unbracketed IPv6 address) would fail only once the program runs.
  if (!transport::SocketAddr::parse(fmt::format("{}:{}", c.server_ip, c.server_port)))
    return invalid(fmt::format("server_ip='{}' is not an IP address (an IPv6 address in brackets, e.g. [::1])",
                               c.server_ip));
  // The bounds themselves are accepted: 64 and 1454 pass, 63 and 1455 fail.
  if (c.mtu < kMinMtu || c.mtu > kMaxMtu) return invalid(fmt::format("mtu={} out of range [64, {}]", c.mtu, kMaxMtu));
  if (c.target_bitrate_bps == 0) return invalid("target_bitrate_bps must be > 0");

  const InterfacesConfig& ifs = c.interfaces;
  // Costs are checked in `default` first and then in the named entries; `defaults` has no cost
  // key.
  std::optional<ConfigError> err = check_cost(ifs.default_.cost_per_gb);
  // for_each_entry cannot be stopped early, so the inner test of `err` keeps a later entry from
  // overwriting the first failure.
  if (!err) for_each_entry(ifs, [&](const std::string&, const InterfaceOverride& e) {
      if (!err) err = check_cost(e.cost_per_gb);
    });
  if (err) return err;

  // One list feeds both the test and the error text, so a mode added here is accepted and named in
  // the message at once.
  const std::initializer_list<std::string_view> kModes = {"dummy", "file", "listen", "udp_listen", "pull", "module"};
  if (!one_of(c.input.mode, kModes))
    return invalid(fmt::format("input.mode='{}' is not one of {}", c.input.mode, quoted_list(kModes)));

  // `defaults` holds a plain string and is checked every time, while `default` and the entries
  // hold optionals that are checked only when set.
  err = check_fec_mode(ifs.defaults.fec_mode);
  if (!err && ifs.default_.fec_mode) err = check_fec_mode(*ifs.default_.fec_mode);
  if (!err) for_each_entry(ifs, [&](const std::string&, const InterfaceOverride& e) {
      if (!err && e.fec_mode) err = check_fec_mode(*e.fec_mode);
    });
  if (err) return err;

  const std::initializer_list<std::string_view> kTransports = {"udp", "quic", "tcp_fallback"};
  if (!one_of(c.security.transport, kTransports))
    return invalid(fmt::format("security.transport='{}' is not one of {}", c.security.transport, quoted_list(kTransports)));

  if (auto e = ifs.check_fec_redundancy()) return e;

  // Zero is refused along with negatives, and isfinite catches NaN, for which `<= 0.0` is false.
  if (!std::isfinite(c.time_sync_interval_s) || c.time_sync_interval_s <= 0.0)
    return invalid(fmt::format("time_sync_interval_s={} must be finite and > 0", format_float(c.time_sync_interval_s)));

  if (c.probe_bw_enabled() && ifs.has_unbudgeted_adaptive_fec())
    return invalid(
        "enable_probe_bw=true with adaptive_fec=true is unsafe when max_fec_share_of_target_pct=0 (wire-rate FEC "
        "budget disabled). Either disable enable_probe_bw, disable adaptive_fec, or set "
        "max_fec_share_of_target_pct>0.");

  // A rest of exactly 1.0 passes and 0.9 fails. This key has its rule here, which is why the
  // congestion table of check_float_ranges() has no row for it.
  const double rest = c.congestion.probe_bw_rest_s;
  if (!std::isfinite(rest) || rest < 1.0)
    return invalid(
        fmt::format("probe_bw_rest_s={} must be >= 1.0 (rest between sequential probe cycles)", format_float(rest)));

  // HMAC comes before encryption because check_encryption() looks only at the hmac_auth_enabled
  // flag and relies on the key having been parsed here.
  if (auto e = check_hmac(c.security)) return e;
  if (auto e = check_encryption(c.security)) return e;
  if (auto e = ifs.check_tx_modes()) return e;
  if (auto e = ifs.check_iface_types()) return e;
  return check_counts_and_periods(c);
}

// The tolerance is absolute, about 2.2e-16. Near 0.2 it absorbs a rounding error of a few units in
// the last place; at 4.0 or 10.0 neighbouring doubles lie further apart than that, so the test is
// in effect exact.
bool differs(double value, double def) { return std::abs(value - def) > std::numeric_limits<double>::epsilon(); }

// Judges by value alone: a file that sets the key to its default explicitly draws no warning.
void deprecated(std::vector<ConfigWarning>& out, double value, double def, std::string message) {
  if (differs(value, def)) out.push_back({std::move(message), {{"value", value}, {"default", def}}});
}

// The range in which a real-valued key makes sense. A value outside it (NaN and infinities
// above all) would reach timers, rate conversions and divisions: it is replaced by the key's
// default, with a warning, instead of being carried into arithmetic. Every finite value that
// has a meaning passes: 0 or less switches a circuit breaker off, a hold of 0 acts at once.
// Keys that a rule of `validate` checks, and the two rates whose users define what a
// non-number means (`probing_rate_hz`, `probe_keepalive_pps`), are not listed.
template <class Section>
struct FloatRange {
  const char* key;
  // A pointer to member rather than a reference, so one row can address the field both in the
  // loaded section and in a default-constructed one.
  double Section::*field;
  // Both limits are inclusive.
  double min;
  double max;
};

// As the range -kFinite to kFinite it admits every finite double and rejects only NaN and the
// infinities.
constexpr double kFinite = std::numeric_limits<double>::max();
// Durations: never negative, and their microseconds fit a signed 64-bit count many times over.
constexpr double kMaxSeconds = 1e9;

template <class Section, size_t N>
void check_float_ranges(std::vector<ConfigWarning>& out, std::string_view section, Section& s,
                        const FloatRange<Section> (&ranges)[N]) {
  // Replacement values come from the section's own member initialisers, so no second list of
  // defaults has to be kept in step.
  const Section defaults{};
  for (const FloatRange<Section>& r : ranges) {
    // A reference into the caller's section: the assignment at the end of the loop body changes
    // the configuration itself.
    double& v = s.*r.field;
    if (v >= r.min && v <= r.max) continue;  // false for NaN
    // The warning must be built before the assignment below, since `v` still holds the rejected
    // value here.
    out.push_back({"config: value out of range ignored, using the default",
                   {{"key", fmt::format("{}.{}", section, r.key)},
                    {"value", format_float(v)},
                    {"default", defaults.*r.field}}});
    v = defaults.*r.field;
  }
}

void check_float_ranges(ClientConfig& c, std::vector<ConfigWarning>& out) {
  using CS = CostSensitiveConfig;
  // For example, degradation_hold_s = -1 is replaced with a warning, 0 is kept, and a negative
  // latency_threshold_ms is kept because its row asks only for a finite number.
  static constexpr FloatRange<CS> kCost[] = {
      {"latency_threshold_ms", &CS::latency_threshold_ms, -kFinite, kFinite},
      {"degradation_hold_s", &CS::degradation_hold_s, 0, kMaxSeconds},
      {"recovery_hold_s", &CS::recovery_hold_s, 0, kMaxSeconds},
      {"min_primary_quality", &CS::min_primary_quality, -kFinite, kFinite},
  };
  using CC = CongestionConfig;
  static constexpr FloatRange<CC> kCongestion[] = {
      {"probe_bw_duration_s", &CC::probe_bw_duration_s, 0, kMaxSeconds},
      {"probe_bw_gain", &CC::probe_bw_gain, -kFinite, kFinite},
      {"probe_rtt_interval_s", &CC::probe_rtt_interval_s, 0, kMaxSeconds},
      {"max_rate_multiplier", &CC::max_rate_multiplier, -kFinite, kFinite},
      {"probe_bw_gain_cellular", &CC::probe_bw_gain_cellular, -kFinite, kFinite},
      {"max_rate_multiplier_cellular", &CC::max_rate_multiplier_cellular, -kFinite, kFinite},
      {"sustainable_window_s", &CC::sustainable_window_s, 0, kMaxSeconds},
      {"cc_reduce_floor_headroom", &CC::cc_reduce_floor_headroom, -kFinite, kFinite},
      {"cc_floor_escape_frac", &CC::cc_floor_escape_frac, -kFinite, kFinite},
      {"cc_reduce_floor_min_frac", &CC::cc_reduce_floor_min_frac, -kFinite, kFinite},
  };
  using QS = QualityScoringConfig;
  static constexpr FloatRange<QS> kQuality[] = {
      {"loss_penalty_exponent", &QS::loss_penalty_exponent, -kFinite, kFinite},
      {"demotion_loss_threshold", &QS::demotion_loss_threshold, -kFinite, kFinite},
      {"promotion_loss_threshold", &QS::promotion_loss_threshold, -kFinite, kFinite},
      {"rtt_demotion_multiplier", &QS::rtt_demotion_multiplier, -kFinite, kFinite},
      {"rtt_promotion_multiplier", &QS::rtt_promotion_multiplier, -kFinite, kFinite},
      {"demoted_min_duration_s", &QS::demoted_min_duration_s, 0, kMaxSeconds},
      {"demoted_probe_interval_s", &QS::demoted_probe_interval_s, 0, kMaxSeconds},
      {"adaptive_weight_exponent", &QS::adaptive_weight_exponent, -kFinite, kFinite},
      {"relative_quality_threshold", &QS::relative_quality_threshold, -kFinite, kFinite},
      {"owd_circuit_breaker_ratio", &QS::owd_circuit_breaker_ratio, -kFinite, kFinite},
      {"owd_demotion_ratio", &QS::owd_demotion_ratio, -kFinite, kFinite},
      {"adaptive_weight_max_ratio", &QS::adaptive_weight_max_ratio, -kFinite, kFinite},
      {"adaptive_weight_min_floor_pct", &QS::adaptive_weight_min_floor_pct, -kFinite, kFinite},
  };
  // The section name is joined to the row's key in the warning, giving
  // `cost_sensitive.recovery_hold_s`, so it has to match the TOML table name.
  check_float_ranges(out, "cost_sensitive", c.cost_sensitive, kCost);
  check_float_ranges(out, "congestion", c.congestion, kCongestion);
  check_float_ranges(out, "quality_scoring", c.quality_scoring, kQuality);
}

// Warnings of a configuration that passed every rule. May adjust values it warns about.
void warn_after_rules(ClientConfig& c, std::vector<ConfigWarning>& out) {
  const QualityScoringConfig& q = c.quality_scoring;
  // The literals 4.0, 10.0 and 0.2 have to equal the defaults of QualityScoringConfig; otherwise a
  // file that leaves these keys out would be warned about them. Ranges were enforced earlier, so
  // the values are finite here.
  deprecated(out, q.adaptive_weight_exponent, 4.0,
             "config: `adaptive_weight_exponent` is deprecated and no longer affects dispatch");
  deprecated(out, q.adaptive_weight_max_ratio, 10.0,
             "config: `adaptive_weight_max_ratio` is deprecated and no longer affects dispatch");
  deprecated(out, q.adaptive_weight_min_floor_pct, 0.2,
             "config: `adaptive_weight_min_floor_pct` is deprecated; use `probe_keepalive_pps` for cellular warming");

  // A buffer of 249 ms warns and 250 ms does not; other strategies are not examined.
  if ((c.strategy == "high_bandwidth" || c.strategy == "hybrid") && c.jitter_buffer_ms < kArqMinJitterBufferMs)
    out.push_back({"config: ARQ strategy with a sub-RTT jitter_buffer_ms — retransmits may arrive after the delivery "
                   "deadline and be dropped",
                   {{"strategy", c.strategy},
                    {"jitter_buffer_ms", c.jitter_buffer_ms},
                    {"recommended_min_ms", kArqMinJitterBufferMs}}});

  const InterfacesConfig& ifs = c.interfaces;
  // Comparing an unset optional with "block" gives false, so entries without the key do not count.
  // However many places use the mode, a single warning is issued.
  bool block = ifs.defaults.fec_mode == "block" || ifs.default_.fec_mode == "block";
  for_each_entry(ifs, [&](const std::string&, const InterfaceOverride& e) { block = block || e.fec_mode == "block"; });
  if (block)
    out.push_back({"config: fec_mode=\"block\" is deprecated and recovers nothing on the server receive path — "
                   "use \"sliding_window\" (the default)",
                   {}});

  // A sliding-window repair over a wider window would not fit one datagram.
  auto window = [&](const std::string& where, uint16_t v) {
    if (v > kMaxFecWindowSize)
      out.push_back({fmt::format("config: fec_window_size above {} is capped at {} (a sliding-window repair must fit "
                                 "one datagram)",
                                 kMaxFecWindowSize, kMaxFecWindowSize),
                     {{"key", where + ".fec_window_size"},
                      {"value", uint64_t(v)},
                      {"effective", uint64_t(kMaxFecWindowSize)}}});
  };
  window("interfaces.defaults", ifs.defaults.fec_window_size);
  if (ifs.default_.fec_window_size) window("interfaces.default", *ifs.default_.fec_window_size);
  for_each_entry(ifs, [&](const std::string& where, const InterfaceOverride& e) {
    if (e.fec_window_size) window(where, *e.fec_window_size);
  });

  // The Handshake carries these in 32 and 16 bits: larger values are sent saturated.
  auto handshake = [&](std::string_view key, uint64_t value, uint64_t sent) {
    if (value != sent)
      out.push_back({"config: value does not fit its handshake field and is sent saturated",
                     {{"key", std::string(key)}, {"value", value}, {"sent", sent}}});
  };
  handshake("jitter_buffer_ms", c.jitter_buffer_ms, c.handshake_jitter_buffer_ms());
  handshake("min_jitter_buffer_ms", c.min_jitter_buffer_ms, c.handshake_min_jitter_buffer_ms());
  handshake("session_timeout_s", c.session_timeout_s, c.handshake_session_timeout_s());

  // The one value this function changes, and the reason it takes the config by non-const
  // reference.
  if (c.metrics.websocket_interval_ms == 0) {
    c.metrics.websocket_interval_ms = 1;
    out.push_back({"config: metrics.websocket_interval_ms=0 raised to 1 (the feed needs a period above 0)",
                   {{"value", uint64_t(0)}, {"effective", uint64_t(1)}}});
  }
}

}  // namespace

std::optional<ConfigError> check_hmac(const SecurityConfig& s) {
  if (!s.hmac_auth_enabled) return std::nullopt;
  // A missing key gets its own message, which also keeps the dereference below from touching an
  // empty optional.
  if (!s.hmac_key) return invalid("hmac_auth_enabled=true requires hmac_key (hex, >= 16 bytes)");
  auto k = auth::parse_hmac_key(*s.hmac_key);
  if (!k) return invalid("hmac_key invalid: " + k.error());
  return std::nullopt;
}

// With encryption off the cipher name is not looked at. Called on its own, this does not prove
// that the HMAC key is usable; run check_hmac() first, as validate() does.
std::optional<ConfigError> check_encryption(const SecurityConfig& s) {
  if (!s.encryption_enabled) return std::nullopt;
  if (!s.hmac_auth_enabled)
    return invalid("encryption_enabled=true requires hmac_auth_enabled=true (the AEAD key derives from the PSK)");
  auto c = auth::parse_cipher(s.cipher);
  if (!c) return invalid(c.error());
  return std::nullopt;
}

// Recurses with the dotted path as the new prefix and appends to the same `unknown` vector, so the
// output is depth first: everything below `input` comes before `interfaces`.
void find_unknown_keys(std::string_view prefix, const toml::table& file, const toml::table& effective,
                       std::vector<std::string>& unknown) {
  // Holds views and pointers into `file`, which must outlive this call; nothing is copied but the
  // paths. Sorting by key is enough, as a table cannot hold a key twice.
  std::vector<std::pair<std::string_view, const toml::node*>> keys;
  keys.reserve(file.size());
  for (auto&& [k, v] : file) keys.emplace_back(k.str(), &v);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : keys) {
    // An empty prefix marks the top level, giving "input" there and "input.mode" one level down.
    const std::string path = prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
    const toml::node* eff = effective.get(key);
    if (eff == nullptr) {
      unknown.push_back(path);
      // Skips the descent, so an unknown table is reported once and not again for each key inside
      // it.
      continue;
    }
    // Arrays are not entered, even when they hold tables.
    if (value->is_table() && eff->is_table()) find_unknown_keys(path, *value->as_table(), *eff->as_table(), unknown);
  }
}

Result<LoadedClientConfig, ConfigError> load_client_config_text(std::string_view text) {
  auto doc = toml_map::parse(text);
  if (!doc) return ConfigError::parse(toml_map::format_report(text, doc.error()));
  auto mapped = toml_map::map_struct<ClientConfigFile>(*doc);
  if (!mapped) return ConfigError::parse(toml_map::format_report(text, mapped.error()));

  // Takes the client section out of the file wrapper; `mapped` is not used for its config
  // afterwards.
  LoadedClientConfig out{std::move(mapped->client), {}};
  if (const toml::table* file_client = doc->get_as<toml::table>("client")) {
    std::vector<std::string> unknown;
    // The comparison table is made from the loaded config and not from defaults, so entries the
    // user named under interfaces are looked up among those actually loaded. The prefix is empty
    // because reported paths start below `client`.
    find_unknown_keys("", *file_client, toml_map::to_table(out.config), unknown);
    for (auto& key : unknown)
      out.warnings.push_back({"config: unknown key ignored (typo? or from a newer version)", {{"key", std::move(key)}}});
  }

  // Returning here drops `out`, including the unknown-key warnings already in it.
  if (auto err = validate(out.config)) return std::move(*err);
  // Has to run before warn_after_rules(), which compares these numbers with their defaults and
  // expects NaN to be gone.
  check_float_ranges(out.config, out.warnings);
  warn_after_rules(out.config, out.warnings);
  return out;
}

// Adds only the reading step: a read failure becomes an Io error, and every other error comes from
// load_client_config_text().
Result<LoadedClientConfig, ConfigError> load_client_config(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return ConfigError::io(std::move(text).error().text);
  return load_client_config_text(*text);
}

}  // namespace corvane::config
