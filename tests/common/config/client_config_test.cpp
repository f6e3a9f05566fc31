/*
 * Checks how client settings get from TOML text or a file to a typed config, and how per-interface
 * settings are then worked out from it. Tables of fixtures pair a document with the one-line
 * result expected of it, and a helper flattens each load into such a line, so mapping and
 * validation are compared as plain text. Later tests look inside a load that passed, at its field
 * values and at the warnings it carries, and feed the loader unreadable, oversized and deeply
 * nested input. The last group calls the resolution functions, with a loaded config or one built
 * by hand. The texts compared are exact, so a changed message or default has to be changed here
 * too.
 */
#include "common/config/client_loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "common/config/client_schema.hpp"
#include "common/config/interfaces.hpp"
#include "common/log.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/toml_crosscheck.hpp"

namespace corvane::config {
namespace CORVANE_TEST_FILE_ID {

std::string client(std::string_view body) { return "[client]\nserver_ip = \"10.0.0.1\"\n" + std::string(body) + "\n"; }

// The outcome in one line: "ok", "io: ...", "parse: <last line of the report>" or the
// invalid text.
std::string outcome(const Result<LoadedClientConfig, ConfigError>& r) {
  // A load that passes is reduced to "ok", with its values and warnings dropped, so a fixture
  // expecting `kOk` proves acceptance and nothing about what was stored.
  if (r) return "ok";
  const ConfigError& e = r.error();
  switch (e.kind()) {
    // `detail()` leaves out the "failed to read config file: " that `to_string()` puts in front,
    // so expected texts hold just the cause. The invalid case keeps its prefix, which is what
    // `kInvalid` matches.
    case ConfigError::Kind::Io: return "io: " + e.detail();
    case ConfigError::Kind::Invalid: return e.to_string();
    case ConfigError::Kind::Parse: {
      // The report ends in a newline. It has to go first, or the search for the last line break
      // below would find that one and return an empty line.
      std::string d = e.detail();
      if (!d.empty() && d.back() == '\n') d.pop_back();
      // Without a line break `rfind` gives `npos` and the whole text is kept, otherwise the part
      // after the break. A five-line report ending in "invalid value: integer `70000`, expected
      // u16" becomes "parse: " plus that sentence, which spares the fixtures the position and the
      // quoted source.
      return "parse: " + d.substr(d.rfind('\n') == std::string::npos ? 0 : d.rfind('\n') + 1);
    }
  }
  // Reached only by a kind outside the three cases. No fixture expects "?", so such a kind shows
  // up as a failed comparison.
  return "?";
}

// `text` is a whole document, `expect` the exact line `outcome()` must give for it. The syntax
// fixtures leave `expect` empty because their test compares just the start of the message.
struct Fixture {
  std::string text;
  std::string expect;
};

// These are `std::string` and not character pointers so that `kInvalid + "..."` in the tables
// concatenates. The tables that use them are built on the first call from a running test, when
// both strings already exist.
const std::string kOk = "ok";
const std::string kInvalid = "invalid config value: ";

// Mapping: value kinds, ranges, positional forms, aliases.
const std::vector<Fixture>& mapping_fixtures() {
  // Built once and handed out by reference, because two tests walk the same table. The documents
  // are all valid TOML; what fails is fitting them to the typed config. `client = []` shows that a
  // struct may also be written as an array of its fields in order: it fails for want of a first
  // element, as `server_ip` has no default. The alias `probe_bw_interval_s` fills the same field
  // as `probe_bw_rest_s`, so giving both is a duplicate, reported under the latter name.
  static const std::vector<Fixture> v = {
      {"", "parse: missing field `client`"},
      {"[server]\nport = 1\n", "parse: missing field `client`"},
      {"[client]\nserver_port = 1\n", "parse: missing field `server_ip`"},
      {"client = \"x\"\n", "parse: invalid type: string \"x\", expected struct ClientConfig"},
      {"client = []\n", "parse: invalid length 0, expected struct ClientConfig with 30 elements"},
      {"client = { server_ip = \"10.0.0.1\" }\n", kOk},
      {client("server_port = 70000"), "parse: invalid value: integer `70000`, expected u16"},
      {client("server_port = -1"), "parse: invalid value: integer `-1`, expected u16"},
      {client("mtu = -5"), "parse: invalid value: integer `-5`, expected usize"},
      {client("target_bitrate_bps = 9223372036854775807"), kOk},
      {client("time_sync_rounds = 2.5"), "parse: invalid type: floating point `2.5`, expected u32"},
      {client("time_sync_interval_s = 'x'"), "parse: invalid type: string \"x\", expected f64"},
      {client("handshake_backoff_enabled = \"yes\""), "parse: invalid type: string \"yes\", expected a boolean"},
      {client("stream_label = 3"), "parse: invalid type: integer `3`, expected a string"},
      {client("security = \"x\""), "parse: invalid type: string \"x\", expected struct SecurityConfig"},
      {client("metrics = \"x\""), "parse: invalid type: string \"x\", expected struct MetricsConfig"},
      {client("logging = 1"), "parse: invalid type: integer `1`, expected struct LoggingConfig"},
      {client("input = true"), "parse: invalid type: boolean `true`, expected struct InputConfig"},
      {client("cost_sensitive = 1.5"), "parse: invalid type: floating point `1.5`, expected struct CostSensitiveConfig"},
      {client("interfaces = 1"), "parse: invalid type: integer `1`, expected struct InterfacesConfig"},
      {client("interfaces.defaults = 1"), "parse: invalid type: integer `1`, expected struct InterfaceDefaults"},
      {client("interfaces.default = 1"), "parse: invalid type: integer `1`, expected struct InterfaceOverride"},
      {client("congestion = 1"), "parse: invalid type: integer `1`, expected struct CongestionConfig"},
      {client("quality_scoring = 1"), "parse: invalid type: integer `1`, expected struct QualityScoringConfig"},
      {client("[client.security]\nquic_port = 70000"), "parse: invalid value: integer `70000`, expected u16"},
      {client("[client.metrics]\nwebsocket_port = 70000"), "parse: invalid value: integer `70000`, expected u16"},
      {client("[client.metrics]\nwebsocket_port = 0"), kOk},
      {client("[client.logging]\nmax_log_files = -1"), "parse: invalid value: integer `-1`, expected usize"},
      {client("[client.input]\ndata_port = 70000"), "parse: invalid value: integer `70000`, expected u16"},
      {client("[client.congestion]\nincrease_step_limit = -1"), "parse: invalid value: integer `-1`, expected u32"},
      {client("[client.congestion]\nprobe_bw_rest_s = 2\nprobe_bw_interval_s = 30"),
       "parse: duplicate field `probe_bw_rest_s`"},
      {client("[client.quality_scoring]\npf_timeout_cycles = 2.5"),
       "parse: invalid type: floating point `2.5`, expected u32"},
      {client("[client.interfaces.defaults]\nfec_redundancy_pct = 300"),
       "parse: invalid value: integer `300`, expected u8"},
      {client("[client.interfaces.by_name]\neth0 = [true, 1.0]"),
       "parse: invalid length 2, expected struct InterfaceOverride with 15 elements"},
      {client("[client.interfaces.by_name]\neth0 = 'x'"),
       "parse: invalid type: string \"x\", expected struct InterfaceOverride"},
      // The first error in the file wins, not the first in declaration order.
      {client("time_sync_rounds = -1\nserver_port = -1"), "parse: invalid value: integer `-1`, expected u32"},
  };
  return v;
}

// Validation rules: the first failing rule's message, or a load.
const std::vector<Fixture>& rule_fixtures() {
  // Rules run in a fixed order and the first failure is the one reported: an empty `server_ip`
  // hides `mtu = 0`, and `mtu = 2000` hides a zero bitrate. Reordering them changes these results.
  // Several rules depend on a switch: a bad `hmac_key` loads while authentication is off, and an
  // unknown cipher loads while encryption is off. With authentication on, 30 hex digits make 15
  // bytes and fail, 32 make 16 and pass.
  static const std::vector<Fixture> v = {
      {"[client]\nserver_ip = \"[::1]\"\n", kOk},
      {"[client]\nserver_ip = \"[2001:db8::7]\"\nserver_port = 0\n", kOk},
      {"[client]\nserver_ip = \"not-an-ip\"\n",
       kInvalid + "server_ip='not-an-ip' is not an IP address (an IPv6 address in brackets, e.g. [::1])"},
      {"[client]\nserver_ip = \"::1\"\n",
       kInvalid + "server_ip='::1' is not an IP address (an IPv6 address in brackets, e.g. [::1])"},
      {"[client]\nserver_ip = \"10.0.0.256\"\n",
       kInvalid + "server_ip='10.0.0.256' is not an IP address (an IPv6 address in brackets, e.g. [::1])"},
      {"[client]\nserver_ip = \"\"\nmtu = 0\n",  // the first rule
       kInvalid + "server_ip='' is not an IP address (an IPv6 address in brackets, e.g. [::1])"},
      {client("mtu = 64"), kOk},
      {client("mtu = 1454"), kOk},
      {client("mtu = 0"), kInvalid + "mtu=0 out of range [64, 1454]"},
      {client("mtu = 63"), kInvalid + "mtu=63 out of range [64, 1454]"},
      {client("mtu = 1455"), kInvalid + "mtu=1455 out of range [64, 1454]"},
      {client("mtu = 2000\ntarget_bitrate_bps = 0"), kInvalid + "mtu=2000 out of range [64, 1454]"},
      {client("target_bitrate_bps = 0"), kInvalid + "target_bitrate_bps must be > 0"},
      {client("[client.interfaces.default]\ncost_per_gb = -0.0"), kOk},
      {client("[client.interfaces.default]\ncost_per_gb = -0.5"),
       kInvalid + "cost_per_gb=-0.5 is invalid (must be finite and >= 0)"},
      {client("[client.interfaces.default]\ncost_per_gb = nan"),
       kInvalid + "cost_per_gb=NaN is invalid (must be finite and >= 0)"},
      {client("[client.interfaces.overrides.eth0]\ncost_per_gb = inf"),
       kInvalid + "cost_per_gb=inf is invalid (must be finite and >= 0)"},
      {client("[client.input]\nmode = \"UDP_LISTEN\""),
       kInvalid + "input.mode='UDP_LISTEN' is not one of [\"dummy\", \"file\", \"listen\", \"udp_listen\", \"pull\", "
               "\"module\"]"},
      {client("[client.interfaces.by_name.eth0]\nfec_mode = \"\""),
       kInvalid + "fec_mode='' is not 'block' or 'sliding_window'"},
      {client("[client.security]\ntransport = \"QUIC\""),
       kInvalid + "security.transport='QUIC' is not one of [\"udp\", \"quic\", \"tcp_fallback\"]"},
      {client("[client.security]\ntransport = \"tcp_fallback\""), kOk},
      {client("[client.interfaces.defaults]\nfec_redundancy_pct = 31"),
       kInvalid + "fec_redundancy_pct=31 exceeds max_fec_redundancy_pct=30 (or 100%); lower fec_redundancy_pct or raise "
               "max_fec_redundancy_pct"},
      {client("[client.interfaces.defaults]\nfec_redundancy_pct = 100\nmax_fec_redundancy_pct = 200"), kOk},
      {client("[client.interfaces.defaults]\nfec_redundancy_pct = 101\nmax_fec_redundancy_pct = 200"),
       kInvalid + "fec_redundancy_pct=101 exceeds max_fec_redundancy_pct=200 (or 100%); lower fec_redundancy_pct or "
               "raise max_fec_redundancy_pct"},
      // A MAC entry is checked with its own chain.
      {client("[client.interfaces.by_mac.\"02:00:00:00:00:01\"]\nfec_redundancy_pct = 40"),
       kInvalid + "fec_redundancy_pct=40 exceeds max_fec_redundancy_pct=30 (or 100%); lower fec_redundancy_pct or "
               "raise max_fec_redundancy_pct"},
      {client("time_sync_interval_s = 0.0"), kInvalid + "time_sync_interval_s=0 must be finite and > 0"},
      {client("time_sync_interval_s = 30"), kOk},
      {client("strategy = \"hybrid\"\n[client.interfaces.defaults]\nmax_fec_share_of_target_pct = 0"),
       kInvalid + "enable_probe_bw=true with adaptive_fec=true is unsafe when max_fec_share_of_target_pct=0 (wire-rate "
               "FEC budget disabled). Either disable enable_probe_bw, disable adaptive_fec, or set "
               "max_fec_share_of_target_pct>0."},
      {client("strategy = \"hybrid\"\n[client.congestion]\nenable_probe_bw = false\n"
              "[client.interfaces.defaults]\nmax_fec_share_of_target_pct = 0"),
       kOk},
      {client("strategy = \"low_latency\"\n[client.interfaces.defaults]\nmax_fec_share_of_target_pct = 0"), kOk},
      {client("[client.congestion]\nprobe_bw_rest_s = 0.5"),
       kInvalid + "probe_bw_rest_s=0.5 must be >= 1.0 (rest between sequential probe cycles)"},
      {client("[client.congestion]\nprobe_bw_rest_s = 1"), kOk},
      {client("[client.congestion]\nprobe_bw_interval_s = inf"),
       kInvalid + "probe_bw_rest_s=inf must be >= 1.0 (rest between sequential probe cycles)"},
      {client("[client.security]\nhmac_auth_enabled = true"),
       kInvalid + "hmac_auth_enabled=true requires hmac_key (hex, >= 16 bytes)"},
      {client("[client.security]\nhmac_auth_enabled = true\nhmac_key = \"0007f5a9593efed78275b51effba6e\""),
       kInvalid + "hmac_key invalid: hmac_key must be >= 16 bytes (32 hex chars), got 15"},
      {client("[client.security]\nhmac_key = \"xyz\""), kOk},
      {client("[client.security]\nencryption_enabled = true\ncipher = \"des\""),
       kInvalid + "encryption_enabled=true requires hmac_auth_enabled=true (the AEAD key derives from the PSK)"},
      {client("[client.security]\nhmac_auth_enabled = true\nhmac_key = \"009e604a6e419cd6a010ed980eea3d8a\"\n"
              "encryption_enabled = true\ncipher = \"des\""),
       kInvalid + "unknown data cipher 'des' (expected 'aes256gcm' or 'chacha20poly1305')"},
      {client("[client.security]\nhmac_auth_enabled = true\nhmac_key = \"009e604a6e419cd6a010ed980eea3d8a\"\n"
              "encryption_enabled = true\ncipher = \" ChaCha20-Poly1305 \""),
       kOk},
      {client("[client.security]\nencryption_enabled = false\ncipher = \"rot13\""), kOk},
      {client("[client.interfaces.overrides.eth0]\ntx_mode = \"bogus\""), kOk},
      {client("[client.interfaces.by_name.eth0]\ntx_mode = \"BOGUS\""),
       kInvalid + "unknown tx_mode 'bogus', expected 'full' or 'adaptive'"},
      {client("[client.interfaces.defaults]\ntx_mode = \"Full\""), kOk},
      {client("[client.interfaces.by_name.eth0]\niface_type = \" wifi\""),
       kInvalid + "unknown iface_type ' wifi', expected 'ethernet', 'wifi', 'cellular4g' or 'cellular5g'"},
      {client("[client.interfaces.overrides.eth0]\niface_type = \" wifi\""), kOk},
      {client("[client.interfaces.default]\niface_type = \"Cellular5G\""), kOk},
      // Counts and periods that would leave the client useless, with the bounds that load.
      {client("[client.congestion]\nrtt_ping_interval_ms = 0"),
       kInvalid + "congestion.rtt_ping_interval_ms must be > 0"},
      {client("[client.congestion]\nrtt_ping_interval_ms = 1"), kOk},
      {client("time_sync_rounds = 4294967295"), kInvalid + "time_sync_rounds=4294967295 out of range [0, 100]"},
      {client("time_sync_rounds = 100"), kOk},
      {client("discovery_probe_retries = 4294967295"),
       kInvalid + "discovery_probe_retries=4294967295 out of range [0, 10]"},
      {client("discovery_probe_retries = 0"), kOk},
      {client("discovery_probe_retries = 10"), kOk},
      {client("discovery_probe_timeout_ms = 0"), kInvalid + "discovery_probe_timeout_ms=0 out of range [1, 10000]"},
      {client("discovery_probe_timeout_ms = 9223372036854775807"),
       kInvalid + "discovery_probe_timeout_ms=9223372036854775807 out of range [1, 10000]"},
      {client("discovery_probe_timeout_ms = 10000"), kOk},
      {client("[client.interfaces.defaults]\nfec_block_size = 65535"),
       kInvalid + "interfaces.defaults.fec_block_size=65535 out of range [1, 4096]"},
      {client("[client.interfaces.default]\nfec_block_size = 0"),
       kInvalid + "interfaces.default.fec_block_size=0 out of range [1, 4096]"},
      {client("[client.interfaces.by_mac.\"02:00:00:00:00:01\"]\nfec_block_size = 4097"),
       kInvalid + "interfaces.by_mac.02:00:00:00:00:01.fec_block_size=4097 out of range [1, 4096]"},
      {client("[client.interfaces.by_name.wwan0]\nfec_block_size = 5000"),
       kInvalid + "interfaces.by_name.wwan0.fec_block_size=5000 out of range [1, 4096]"},
      {client("[client.interfaces.overrides.eth0]\nfec_block_size = 65535"),
       kInvalid + "interfaces.overrides.eth0.fec_block_size=65535 out of range [1, 4096]"},
      {client("[client.interfaces.defaults]\nfec_block_size = 4096\n[client.interfaces.by_name.eth0]\nfec_block_size = 1"),
       kOk},
      // Checked where the rules say, not elsewhere.
      {client("strategy = \"nonsense\"\nserver_port = 0\n[client.quality_scoring]\nscoring_method = \"x\""), kOk},
  };
  return v;
}

// A document that no TOML reader accepts.
const std::vector<Fixture>& syntax_fixtures() {
  // The repeated key belongs here and not with the mapping fixtures: TOML itself forbids it,
  // whereas the alias clash there uses two different keys and is valid TOML.
  static const std::vector<Fixture> v = {
      {"[client]\nserver_ip = \"a\"\nserver_ip = \"b\"\n", ""},
      {"[client\n", ""},
  };
  return v;
}

// Uses EXPECT so that one wrong fixture does not hide those after it, and prints the document,
// since the table entries carry no names.
TEST(ClientConfigLoader, MappingFixtures) {
  for (const auto& f : mapping_fixtures()) EXPECT_EQ(outcome(load_client_config_text(f.text)), f.expect) << f.text;
}

// Limits are tested on both sides where a range is given: `mtu` 64 and 1454 load while 63 and 1455
// fail. Where a rule looks matters as well: under `overrides`, a bogus `tx_mode` or `iface_type`
// loads, but a bad `cost_per_gb` or `fec_block_size` is still refused. The same bogus `tx_mode`
// under `by_name` fails, and its message shows the text in lower case.
TEST(ClientConfigLoader, RuleFixtures) {
  for (const auto& f : rule_fixtures()) EXPECT_EQ(outcome(load_client_config_text(f.text)), f.expect) << f.text;
}

TEST(ClientConfigLoader, SyntaxErrorsAreParseErrorsWithThePosition) {
  for (const auto& f : syntax_fixtures()) {
    auto r = load_client_config_text(f.text);
    // Stops the test here if the document loads, because the lines below read an error that a
    // passing result does not hold.
    ASSERT_FALSE(r) << f.text;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);
    // Compares just the beginning, up to the line number, so the parser's own wording of the cause
    // may change freely.
    EXPECT_TRUE(r.error().to_string().starts_with("failed to parse TOML: TOML parse error at line ")) << r.error().to_string();
  }
}

// The fixtures above must mean to tomllib what they mean here, so that none passes by
// being accidentally invalid (or valid) TOML.
TEST(ClientConfigLoader, FixturesAgreeWithPythonTomllib) {
  // Sorted by syntax and not by whether the loader accepts them: a document refused for a wrong
  // type or a broken rule is still good TOML, so the mapping and rule fixtures all go into
  // `valid`.
  std::vector<std::string> valid, invalid;
  for (const auto* set : {&mapping_fixtures(), &rule_fixtures()})
    for (const auto& f : *set) valid.push_back(f.text);
  for (const auto& f : syntax_fixtures()) invalid.push_back(f.text);
  // An empty result means that no comparison could be made, and the test is skipped; a result
  // holding an empty list means that both readers agree on every document.
  const auto disagree = test::tomllib_disagreements(valid, invalid);
  if (!disagree) GTEST_SKIP() << "no python3 with tomllib";
  EXPECT_EQ(*disagree, std::vector<std::string>{});
}

// Starts from the smallest document that loads, with the one field that has no default, so each
// other value seen is a default. Reals are compared exactly, which works because a default and the
// literal here round to the same double. Changing a default in the schema means changing it here,
// and also in the warning texts below that print `default=`.
TEST(ClientConfigLoader, EveryDefault) {
  auto r = load_client_config_text("[client]\nserver_ip = \"192.0.2.1\"\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->warnings.empty());
  const ClientConfig& c = r->config;
  EXPECT_EQ(c.server_ip, "192.0.2.1");
  EXPECT_EQ(c.server_port, 6000);
  EXPECT_EQ(c.mtu, 1316u);
  EXPECT_EQ(c.target_bitrate_bps, 1000000u);
  EXPECT_EQ(c.jitter_buffer_ms, 2000u);
  EXPECT_EQ(c.min_jitter_buffer_ms, 50u);
  EXPECT_EQ(c.time_sync_interval_s, 60.0);
  EXPECT_EQ(c.time_sync_rounds, 10u);
  EXPECT_EQ(c.strategy, "low_latency");
  EXPECT_EQ(c.session_timeout_s, 15u);
  EXPECT_EQ(c.handshake_timeout_s, 15u);
  EXPECT_EQ(c.handshake_retry_delay_s, 1u);
  EXPECT_TRUE(c.handshake_backoff_enabled);
  EXPECT_EQ(c.handshake_backoff_base_s, 60u);
  EXPECT_EQ(c.handshake_backoff_max_s, 600u);
  EXPECT_FALSE(c.discovery_probe_enabled);
  EXPECT_EQ(c.discovery_probe_timeout_ms, 800u);
  EXPECT_EQ(c.discovery_probe_retries, 1u);
  EXPECT_TRUE(c.cross_path_fec_repair);
  EXPECT_EQ(c.interleaver_engage_dwell_ms, 750u);
  EXPECT_FALSE(c.id_assign);
  // Unset, which is not the same as a label that is present but empty.
  EXPECT_FALSE(c.stream_label);

  const InputConfig& in = c.input;
  EXPECT_EQ(in.mode, "dummy");
  EXPECT_EQ(in.listen_port, 5000);
  // Joins six strings and compares once: the sum is empty only if each part is. On failure the
  // message shows the joined text but not which field it came from.
  EXPECT_EQ(in.file_path + in.pull_address + in.ffmpeg_path + in.video_file_path + in.module_bin + in.module_config, "");
  EXPECT_EQ(in.data_port, 0);
  EXPECT_FALSE(in.loop_file);

  const CostSensitiveConfig& cs = c.cost_sensitive;
  EXPECT_FALSE(cs.enabled);
  EXPECT_EQ(cs.latency_threshold_ms, 200.0);
  EXPECT_EQ(cs.degradation_hold_s, 3.0);
  EXPECT_EQ(cs.recovery_hold_s, 5.0);
  EXPECT_EQ(cs.min_primary_quality, 2.0);

  const InterfaceDefaults& d = c.interfaces.defaults;
  EXPECT_EQ(d.pacing_rate_bps, 1000000u);
  // Unset on purpose of the resolution step: a number here would hide the fallback by interface
  // type, which gives 5 percent for Ethernet and 20 for Cellular4G. `fec_block_size` below works
  // the same way, with 8 and 4.
  EXPECT_FALSE(d.fec_redundancy_pct);
  EXPECT_FALSE(d.fec_block_size);
  EXPECT_EQ(d.mode, "FEC");
  // Kept as text in the case written. Resolution lower-cases it before matching, so "ADAPTIVE"
  // ends up as `TxMode::Adaptive`.
  EXPECT_EQ(d.tx_mode, "ADAPTIVE");
  EXPECT_EQ(d.max_fec_redundancy_pct, 30);
  EXPECT_TRUE(d.adaptive_fec);
  EXPECT_EQ(d.max_fec_share_of_target_pct, 30);
  EXPECT_EQ(d.fec_mode, "sliding_window");
  EXPECT_EQ(d.fec_window_size, 32);
  EXPECT_FALSE(d.interleaver_depth);
  EXPECT_EQ(d.interleaver_max_hold_ms, 50u);
  EXPECT_TRUE(c.interfaces.overrides.empty() && c.interfaces.by_name.empty() && c.interfaces.by_mac.empty());
  // This section takes part in resolution, so each member has to start unset for the next source
  // to be reached. The test below is for presence, not value: a member set to false or 0 would
  // fail it too.
  const InterfaceOverride& o = c.interfaces.default_;
  EXPECT_FALSE(o.enabled || o.cost_per_gb || o.pacing_rate_bps || o.fec_redundancy_pct || o.fec_block_size || o.mode ||
               o.tx_mode || o.iface_type || o.max_fec_redundancy_pct || o.adaptive_fec ||
               o.max_fec_share_of_target_pct || o.fec_mode || o.fec_window_size || o.interleaver_depth ||
               o.interleaver_max_hold_ms);

  const CongestionConfig& cc = c.congestion;
  // Tests that the key is unset, not that probing is off. Left unset, the strategy decides through
  // `probe_bw_enabled()`; an explicit false would switch probing off for "hybrid" as well.
  EXPECT_FALSE(cc.enable_probe_bw);
  EXPECT_EQ(cc.probe_bw_rest_s, 10.0);
  EXPECT_EQ(cc.probe_bw_duration_s, 2.0);
  EXPECT_EQ(cc.probe_bw_gain, 1.25);
  EXPECT_EQ(cc.probe_rtt_interval_s, 10.0);
  EXPECT_EQ(cc.probe_rtt_duration_ms, 200u);
  EXPECT_EQ(cc.rtt_ping_interval_ms, 50u);
  EXPECT_EQ(cc.increase_step_limit, 10u);
  EXPECT_TRUE(cc.enable_ecn);
  EXPECT_EQ(cc.max_rate_multiplier, 5.0);
  EXPECT_FALSE(cc.max_pacing_rate_bps);
  EXPECT_EQ(cc.probe_bw_gain_cellular, 1.1);
  EXPECT_EQ(cc.max_rate_multiplier_cellular, 2.0);
  EXPECT_EQ(cc.redistribution_grace_ms, 5000u);
  EXPECT_EQ(cc.sustainable_window_s, 10.0);
  EXPECT_FALSE(cc.cc_reduce_floor_at_capacity);
  EXPECT_EQ(cc.cc_reduce_floor_headroom, 0.95);
  EXPECT_FALSE(cc.cc_floor_escape);
  EXPECT_EQ(cc.cc_floor_escape_frac, 0.0);
  EXPECT_EQ(cc.cc_reduce_floor_min_frac, 0.0);
  EXPECT_EQ(cc.cc_floor_escape_clear_ticks, 0u);
  EXPECT_TRUE(cc.per_path_loss_client);

  const QualityScoringConfig& q = c.quality_scoring;
  EXPECT_EQ(q.loss_penalty_exponent, 1.5);
  EXPECT_TRUE(q.path_health_enabled);
  EXPECT_EQ(q.demotion_loss_threshold, 0.05);
  EXPECT_EQ(q.promotion_loss_threshold, 0.01);
  EXPECT_EQ(q.rtt_demotion_multiplier, 2.0);
  EXPECT_EQ(q.rtt_promotion_multiplier, 1.5);
  EXPECT_EQ(q.pf_timeout_cycles, 10u);
  EXPECT_EQ(q.probing_good_count, 5u);
  EXPECT_EQ(q.demoted_min_duration_s, 10.0);
  EXPECT_EQ(q.demoted_probe_interval_s, 5.0);
  EXPECT_EQ(q.probing_rate_hz, 2.0);
  EXPECT_EQ(q.adaptive_weight_exponent, 4.0);
  EXPECT_EQ(q.relative_quality_threshold, 0.7);
  EXPECT_EQ(q.scoring_method, "congestion_reactive");
  EXPECT_EQ(q.owd_circuit_breaker_ratio, 0.85);
  EXPECT_EQ(q.retx_budget_per_tick, 20u);
  EXPECT_EQ(q.owd_demotion_ratio, 0.9);
  EXPECT_TRUE(q.cb3_keep_one_active);
  EXPECT_EQ(q.adaptive_weight_max_ratio, 10.0);
  EXPECT_EQ(q.adaptive_weight_min_floor_pct, 0.2);
  EXPECT_EQ(q.probe_keepalive_pps, 1.0);
  EXPECT_EQ(q.owd_staleness_timeout_ms, 1500u);
  EXPECT_EQ(q.cb3_demote_consecutive, 3u);

  const SecurityConfig& s = c.security;
  EXPECT_EQ(s.transport, "udp");
  EXPECT_EQ(s.server_cert_fingerprint, "");
  EXPECT_EQ(s.quic_port, 443);
  EXPECT_FALSE(s.dtls_enabled);
  EXPECT_EQ(s.server_cert_path, "");
  EXPECT_FALSE(s.psk);
  EXPECT_FALSE(s.hmac_auth_enabled);
  EXPECT_FALSE(s.hmac_key);
  EXPECT_FALSE(s.encryption_enabled);
  EXPECT_EQ(s.cipher, "aes256gcm");
  EXPECT_EQ(s.device_path, "/etc/corvane/device.toml");

  EXPECT_FALSE(c.metrics.enabled);
  EXPECT_EQ(c.metrics.websocket_port, 8765);
  EXPECT_EQ(c.metrics.websocket_interval_ms, 1000u);

  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_EQ(c.logging.log_dir, "");
  EXPECT_EQ(c.logging.max_log_files, 7u);

  // Empty sections are the same as absent ones.
  auto empty = load_client_config_text(
      client("input = {}\ncost_sensitive = []\ninterfaces = {}\ncongestion = {}\nquality_scoring = {}\n"
             "security = {}\nmetrics = {}\nlogging = {}"));
  // `cost_sensitive = []` is accepted where `client = []` is not, since the fields of that section
  // all have defaults to fall back on.
  ASSERT_TRUE(empty);
  empty->config.server_ip = c.server_ip;
  EXPECT_EQ(toml_map::to_table(empty->config), toml_map::to_table(c));
}

TEST(ClientConfigLoader, ValuesReadFromTheFile) {
  // Array elements fill the fields in declaration order, here address and then port. The array may
  // stop early: `mtu` and the fields after it keep their defaults. Reordering the leading fields
  // of the struct would therefore change what such a file means.
  auto pos = load_client_config_text("client = [\"10.0.0.2\", 7000]\n");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->config.server_ip, "10.0.0.2");
  EXPECT_EQ(pos->config.server_port, 7000);
  EXPECT_EQ(pos->config.mtu, 1316u);

  // The two plain keys come first because a TOML key belongs to the last header above it; placed
  // lower they would land in another section. The integers 30 and 150 check that a field of type
  // f64 accepts whole numbers. The MAC is quoted since a bare TOML key may not contain colons.
  auto r = load_client_config_text(client(
      "time_sync_interval_s = 30\nstream_label = \"cam 1\"\n"
      "[client.congestion]\nprobe_bw_interval_s = 30\nmax_pacing_rate_bps = 5000000\n"
      "[client.cost_sensitive]\nlatency_threshold_ms = 150\n"
      "[client.input]\nmode = \"module\"\nmodule_bin = \"/usr/bin/enc\"\n"
      "[client.interfaces.by_mac.\"02:00:00:00:00:01\"]\nfec_window_size = 64\n"
      "[server]\nanything = 1\n"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->config.time_sync_interval_s, 30.0);
  EXPECT_EQ(r->config.stream_label, "cam 1");
  // Written under its alias `probe_bw_interval_s` and read back from the one field both names
  // share.
  EXPECT_EQ(r->config.congestion.probe_bw_rest_s, 30.0);
  EXPECT_EQ(r->config.congestion.max_pacing_rate_bps, 5000000u);
  EXPECT_EQ(r->config.cost_sensitive.latency_threshold_ms, 150.0);
  EXPECT_EQ(r->config.input.mode, "module");
  EXPECT_EQ(r->config.input.module_bin, "/usr/bin/enc");
  EXPECT_EQ(r->config.interfaces.by_mac.get("02:00:00:00:00:01")->fec_window_size, 64);
  EXPECT_TRUE(r->warnings.empty());  // the alias and the `server` table are no unknown keys
}

// Turns each warning into its message followed by ` key=value` for each field, in stored order, so
// that a whole list can be compared at once, order and count included. The values are of several
// types, hence the visit. Whole reals come out without a decimal part: the expected lines show
// -2.0 as `-2`.
std::vector<std::string> warning_lines(const LoadedClientConfig& l) {
  std::vector<std::string> out;
  for (const auto& w : l.warnings) {
    std::string line = w.message;
    for (const auto& [k, v] : w.fields)
      line += " " + k + "=" + std::visit([](const auto& x) { return fmt::format("{}", x); }, v);
    out.push_back(line);
  }
  return out;
}

// Real-valued keys that would reach timers and conversions: a non-number, an infinity or a
// negative duration is replaced by the default with a warning; every finite value a key gives
// a meaning to (0 or less switches a breaker off, a hold of 0 acts at once) is kept.
TEST(ClientConfigLoader, UnusableRealValuesFallBackToTheirDefaultsWithAWarning) {
  // These keys are repaired, unlike `probe_bw_rest_s` or `time_sync_interval_s`, where an unusable
  // value fails the load. Being finite is not enough for a duration: a hold of 2e9 seconds is
  // replaced as well. The expected lines do not follow the file: it names `max_rate_multiplier`
  // before `probe_bw_duration_s`, and the warnings come the other way round.
  const std::string out_of_range = "config: value out of range ignored, using the default";
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"[client.quality_scoring]\nowd_circuit_breaker_ratio = nan\n",
       {out_of_range + " key=quality_scoring.owd_circuit_breaker_ratio value=NaN default=0.85"}},
      {"[client.congestion]\nmax_rate_multiplier = inf\nprobe_bw_duration_s = -2.0\n",
       {out_of_range + " key=congestion.probe_bw_duration_s value=-2 default=2",
        out_of_range + " key=congestion.max_rate_multiplier value=inf default=5"}},
      {"[client.cost_sensitive]\nrecovery_hold_s = -inf\ndegradation_hold_s = 2e9\n",
       {out_of_range + " key=cost_sensitive.degradation_hold_s value=2000000000 default=3",
        out_of_range + " key=cost_sensitive.recovery_hold_s value=-inf default=5"}},
      {"[client.quality_scoring]\nowd_circuit_breaker_ratio = -1.0\nrelative_quality_threshold = 1.5\n"
       "probe_keepalive_pps = 0.0\nprobing_rate_hz = 0.0\n[client.cost_sensitive]\ndegradation_hold_s = 0.0\n",
       {}},
  };
  // Each text opens with a header of its own, so it can simply be appended to the minimal
  // document.
  for (const Case& c : cases) {
    auto r = load_client_config_text(client("") + c.text);
    ASSERT_TRUE(r) << c.text << r.error().to_string();
    EXPECT_EQ(warning_lines(*r), c.lines) << c.text;
  }
  // The warning alone would not keep a NaN away from later arithmetic; this checks that the
  // returned config itself holds 0.85. The load after it shows that -1.0 is passed on untouched.
  auto nan = load_client_config_text(client("") + "[client.quality_scoring]\nowd_circuit_breaker_ratio = nan\n");
  EXPECT_EQ(nan->config.quality_scoring.owd_circuit_breaker_ratio, 0.85);
  auto kept = load_client_config_text(client("") + "[client.quality_scoring]\nowd_circuit_breaker_ratio = -1.0\n");
  EXPECT_EQ(kept->config.quality_scoring.owd_circuit_breaker_ratio, -1.0);
}

TEST(ClientConfigLoader, WarningsInOrderAndOnlyForLoadsThatPass) {
  // Unknown keys are listed in alphabetical order of their path, not as written: `foo` stands
  // first in the file and last in the list. An unknown table counts once, so `extra` gives one
  // line and not one for each of its three keys. Paths leave out the leading `client.`.
  const std::string unknown = "config: unknown key ignored (typo? or from a newer version)";
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {client("foo = 1\n[client.congestion]\nprobe_bw_intervl_s = 5\n[client.extra]\na = 1\nb = 2\nc = 3"),
       {unknown + " key=congestion.probe_bw_intervl_s", unknown + " key=extra", unknown + " key=foo"}},
      {client("[client.congestion]\nprobe_bw_interval_s = 5"), {}},
      {client("[client.security]\npsk = \"abc\"\ndtls_enabled = true\nserver_cert_path = \"/x\""), {}},
      {client("[client.interfaces.by_name.eth0]\nbogus = 1"), {unknown + " key=interfaces.by_name.eth0.bogus"}},
      {client("[client.quality_scoring]\nadaptive_weight_exponent = 4.0"), {}},
      {client("[client.quality_scoring]\nadaptive_weight_exponent = 4.5\nadaptive_weight_min_floor_pct = 0.3\n"
              "adaptive_weight_max_ratio = 10"),
       {"config: `adaptive_weight_exponent` is deprecated and no longer affects dispatch "
        "value=4.5 default=4",
        "config: `adaptive_weight_min_floor_pct` is deprecated; use `probe_keepalive_pps` for cellular warming "
        "value=0.3 default=0.2"}},
      {client("strategy = \"high_bandwidth\"\njitter_buffer_ms = 249"),
       {"config: ARQ strategy with a sub-RTT jitter_buffer_ms — retransmits may arrive after the delivery deadline "
        "and be dropped strategy=high_bandwidth jitter_buffer_ms=249 recommended_min_ms=250"}},
      {client("strategy = \"high_bandwidth\"\njitter_buffer_ms = 250"), {}},
      {client("strategy = \"Hybrid\"\njitter_buffer_ms = 100"), {}},
      {client("[client.interfaces.defaults]\nfec_mode = \"block\"\n[client.interfaces.by_name.a]\nfec_mode = "
              "\"block\"\n[client.interfaces.by_name.b]\nfec_mode = \"block\""),
       {"config: fec_mode=\"block\" is deprecated and recovers nothing on the server receive path — use "
        "\"sliding_window\" (the default)"}},
      {client("[client.interfaces.by_name.eth0]\nfec_window_size = 224\n[client.interfaces.defaults]\n"
              "fec_window_size = 223"),
       {"config: fec_window_size above 223 is capped at 223 (a sliding-window repair must fit one datagram) "
        "key=interfaces.by_name.eth0.fec_window_size value=224 effective=223"}},
      {client("jitter_buffer_ms = 4294967296\nsession_timeout_s = 65536\nmin_jitter_buffer_ms = 4294967295"),
       {"config: value does not fit its handshake field and is sent saturated key=jitter_buffer_ms "
        "value=4294967296 sent=4294967295",
        "config: value does not fit its handshake field and is sent saturated key=session_timeout_s value=65536 "
        "sent=65535"}},
      {client("[client.metrics]\nwebsocket_interval_ms = 0"),
       {"config: metrics.websocket_interval_ms=0 raised to 1 (the feed needs a period above 0) value=0 effective=1"}},
  };
  // Deprecation goes by value, not by presence: `adaptive_weight_exponent` at its default of 4 is
  // silent and 4.5 warns. Three sections choosing `fec_mode = "block"` still give a single
  // warning. The limits come in pairs: 249 ms warns and 250 does not; a window of 224 warns and
  // 223 does not. 4294967296 is one more than 32 bits hold and is reported as sent at 4294967295,
  // while `min_jitter_buffer_ms` at exactly that number is silent.
  for (const auto& c : cases) {
    auto r = load_client_config_text(c.text);
    ASSERT_TRUE(r) << c.text << "\n" << r.error().to_string();
    EXPECT_EQ(warning_lines(*r), c.lines) << c.text;
  }
  // The value is raised in the config itself, so code that reads the interval does not have to
  // handle 0.
  auto ws = load_client_config_text(client("[client.metrics]\nwebsocket_interval_ms = 0"));
  EXPECT_EQ(ws->config.metrics.websocket_interval_ms, 1u);
  // A load that fails carries no warnings at all, unknown keys included: only an error.
  EXPECT_FALSE(load_client_config_text(client("foo = 1\nmtu = 1")));
}

TEST(ClientConfigLoader, HeldWarningsAreEmittedAtWarnWithTheirFields) {
  auto r = load_client_config_text(client("foo = 1\n[client.quality_scoring]\nadaptive_weight_exponent = 3.9"));
  ASSERT_TRUE(r);
  // The log back end is process-wide: capture in a child so other tests keep theirs.
  const int status = test::run_in_child([&] {
    // Records level, target, message and the names of the fields, but not their values, which
    // `warning_lines` covers elsewhere. The strings are built from the event while `write` runs,
    // so nothing points into it afterwards.
    struct Capture : log::Sink {
      std::vector<std::string> lines;
      void write(const log::Event& ev) override {
        std::string line = std::string(log::level_name(ev.level)) + " " + std::string(ev.target) + " " +
                           std::string(ev.message);
        for (const auto& f : ev.fields) line += " " + std::string(f.key);
        lines.push_back(line);
      }
    };
    auto sink = std::make_shared<Capture>();
    // Has to come before the warnings are emitted, or the sink would miss them. Loading in the
    // parent only collected them in the result; it is `emit_config_warnings` that sends them to
    // the log.
    log::install(sink, nullptr);
    emit_config_warnings(r->warnings);
    const std::vector<std::string> want = {
        "WARN corvane_common::config config: unknown key ignored (typo? or from a newer version) key",
        "WARN corvane_common::config config: `adaptive_weight_exponent` is deprecated and no longer affects dispatch "
        "value default"};
    // What the child captured stays in its own memory, so the verdict travels as the exit status:
    // 0 for exactly these lines in this order, 1 for anything else. An EXPECT here would be
    // recorded in the child and lost. `_exit` leaves without running the exit handlers and static
    // destructors inherited from the test program.
    _exit(sink->lines == want ? 0 : 1);
  });
  EXPECT_EQ(status, 0);
}

// An explicit key wins in both directions: false turns probing off for "hybrid" and true turns it
// on for "low_latency". Otherwise the strategy is compared without regard to case but also without
// trimming, so " hybrid" counts as unknown and gets no probing. The dotted capital İ lower-cases
// to an i followed by a combining dot, which does not equal the plain i in "high_bandwidth".
TEST(ClientConfigLoader, ProbeBandwidthFollowsTheStrategyUnlessSet) {
  struct Case {
    const char* strategy;
    std::optional<bool> key;
    bool enabled;
  } cases[] = {
      {"hybrid", {}, true},       {"HIGH_BANDWIDTH", {}, true}, {"low_latency", {}, false},
      {" hybrid", {}, false},     {"nonsense", {}, false},      {"hybrid", false, false},
      {"low_latency", true, true}, {"HİGH_BANDWIDTH", {}, false},
  };
  // Fills in a `ClientConfig` directly, so the loader's rules play no part and the method is
  // tested alone.
  for (const auto& c : cases) {
    ClientConfig cfg;
    cfg.strategy = c.strategy;
    cfg.congestion.enable_probe_bw = c.key;
    EXPECT_EQ(cfg.probe_bw_enabled(), c.enabled) << c.strategy;
  }
}

// ---- bad input -----------------------------------------------------------------------

TEST(ClientConfigLoader, UnreadableFilesAreIoErrorsThatSayWhy) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "none.toml").string();
  EXPECT_EQ(outcome(load_client_config(missing)), "io: No such file or directory (os error 2)");
  EXPECT_EQ(load_client_config(missing).error().to_string(),
            "failed to read config file: No such file or directory (os error 2)");
  // The path exists, so this is a different failure from the missing file above, and the message
  // has to tell the two apart.
  EXPECT_EQ(outcome(load_client_config(dir.str())), "io: Is a directory (os error 21)");

  const auto latin1 = dir.path() / "latin1.toml";
  // 0xE9 is é in Latin-1, but in UTF-8 it announces two more bytes, and a newline follows instead.
  // The byte sits in a TOML comment, which shows that the encoding is checked over the whole text
  // and not just in values. The failure counts as an I/O error, not a parse error.
  std::ofstream(latin1, std::ios::binary) << "[client]\nserver_ip = \"10.0.0.1\"\n# caf\xE9\n";
  EXPECT_EQ(outcome(load_client_config(latin1.string())), "io: stream did not contain valid UTF-8");

  const auto locked = dir.path() / "locked.toml";
  // The temporary stream is destroyed at the end of this statement, so the text is written and the
  // file closed before its permissions are removed.
  std::ofstream(locked) << client("");
  ::chmod(locked.c_str(), 0);
  if (::geteuid() != 0) {  // root reads it anyway
    EXPECT_EQ(outcome(load_client_config(locked.string())), "io: Permission denied (os error 13)");
  }

  // A UTF-8 byte order mark in front of the first header must be skipped, not read as part of it.
  // Checking `mtu` shows that the text behind the mark was really parsed.
  const auto bom = dir.path() / "bom.toml";
  std::ofstream(bom, std::ios::binary) << "\xEF\xBB\xBF" << client("mtu = 1000");
  auto r = load_client_config(bom.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.mtu, 1000u);
}

TEST(ClientConfigLoader, HostileDocumentsEndWithAClearError) {
  // A 10 MB file (one long string value) loads: nothing limits a label.
  test::TempDir dir;
  // Ten million characters stay below the cap of 16777216 bytes, so the file as a whole must pass.
  // The size check afterwards shows that the value was not shortened.
  const auto big = dir.path() / "big.toml";
  std::ofstream(big) << client("stream_label = \"" + std::string(10'000'000, 'x') + "\"");
  auto r = load_client_config(big.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config.stream_label->size(), 10'000'000u);
  // A file that never ends is refused before it is read; a regular file past the cap is cut off.
  EXPECT_EQ(outcome(load_client_config("/dev/zero")), "io: is a character device, not a regular file");
  const auto oversized = dir.path() / "oversized.toml";
  // Creates an empty file, which the next line stretches to 16777217 bytes, one past the cap,
  // without the test having to write that much data.
  std::ofstream(oversized).close();
  std::filesystem::resize_file(oversized, (size_t(16) << 20) + 1);
  EXPECT_EQ(outcome(load_client_config(oversized.string())), "io: file is larger than 16777216 bytes (os error 27)");

  // Deep nesting. Tables inside unknown keys are never entered; a header a million levels
  // deep (which would exhaust the parser's stack) is refused before parsing.
  auto dotted = [](int levels) {
    // The header has two names, `client` and `x`, before the repeated `.a`. With 60 levels it is
    // 62 names long and stays within the limit of 64; with a million it is far beyond it.
    std::string s = "[client]\nserver_ip = \"10.0.0.1\"\n[client.x";
    for (int i = 0; i < levels; ++i) s += ".a";
    return s + "]\nk = 1\n";
  };
  auto deep = load_client_config_text(dotted(60));
  ASSERT_TRUE(deep);
  // One warning, for the unknown key at the top, however deep the tables below it go.
  EXPECT_EQ(warning_lines(*deep).size(), 1u);
  EXPECT_EQ(outcome(load_client_config_text(dotted(1'000'000))), "parse: key nested more than 64 levels deep");
  // Dots inside strings and comments are no levels.
  EXPECT_TRUE(load_client_config_text(client("stream_label = \"" + std::string(1000, '.') + "\" # " +
                                             std::string(1000, '.'))));
  // Here the depth comes from brackets in a value, with no dots in the key. The array hangs from
  // an unknown key, yet it still fails, since the text has to parse before unknown keys can be
  // told apart. Only the kind of error is checked, not its wording.
  const std::string nested = client("x = " + std::string(100000, '[') + std::string(100000, ']'));
  auto inl = load_client_config_text(nested);
  ASSERT_FALSE(inl);
  EXPECT_EQ(inl.error().kind(), ConfigError::Kind::Parse);

  // Integers beyond 64 bits are a syntax error that names the digits.
  auto huge = load_client_config_text(client("mtu = 99999999999999999999"));
  // The number has twenty digits, while the largest 64-bit signed integer, 9223372036854775807,
  // has nineteen. That largest value still parses and is left to the range rules, as the
  // `discovery_probe_timeout_ms` fixture shows.
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().to_string().find("99999999999999999999"), std::string::npos) << huge.error().to_string();
  EXPECT_NE(huge.error().to_string().find("line 3"), std::string::npos);

  // NUL and other control bytes are not TOML.
  EXPECT_FALSE(load_client_config_text(client(std::string("stream_label = \"a\0b\"", 19))));
}

TEST(ClientConfigLoader, ParseErrorsQuoteTheOffendingLine) {
  auto r = load_client_config_text(client("[client.input]\nlisten_port = 70000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "failed to parse TOML: TOML parse error at line 4, column 15\n"
            "  |\n"
            "4 | listen_port = 70000\n"
            "  |               ^^^^^\n"
            "invalid value: integer `70000`, expected u16\n");
}

// Ties the example file to the schema: a key that is renamed, removed or deprecated in code but
// left in the example fails here, either as an error or as a warning.
TEST(ClientConfigLoader, ExampleFileLoadsWithoutWarnings) {
  auto r = load_client_config(CORVANE_SOURCE_DIR "/client/corvane-client.example.toml");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(warning_lines(*r), std::vector<std::string>{});
}

// ---- per-interface resolution --------------------------------------------------------

TEST(InterfaceResolution, ChainsAndFallbacks) {
  // Sets the same keys at several levels so that the winner can be told by its value. The 99
  // percent under `overrides.eth0` is above the maximum of 30, yet the load passes, because that
  // section is not consulted for redundancy. The second MAC is written with a capital B to show
  // that keys are matched as written.
  auto loaded = load_client_config_text(client(
      "[client.interfaces.defaults]\ninterleaver_depth = 4\nfec_window_size = 300\n"
      "[client.interfaces.default]\nfec_redundancy_pct = 8\n"
      "[client.interfaces.by_name.eth0]\nfec_redundancy_pct = 12\nenabled = true\n"
      "[client.interfaces.overrides.eth0]\nfec_redundancy_pct = 99\n"
      "[client.interfaces.overrides.wlan0]\ntx_mode = \"full\"\ncost_per_gb = 3.5\npacing_rate_bps = 7\n"
      "interleaver_depth = 9\n"
      "[client.interfaces.by_name.wlan1]\ntx_mode = \"FULL\"\n"
      "[client.interfaces.by_mac.\"02:00:00:00:00:0a\"]\npacing_rate_bps = 42\n"
      "[client.interfaces.by_mac.\"02:00:00:00:00:0B\"]\npacing_rate_bps = 43\n"));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const InterfacesConfig& ifs = loaded->config.interfaces;
  using IT = InterfaceType;
  struct Case {
    const char* name;
    const char* mac;
    IT classified;
    uint8_t redundancy;
    TxMode tx;
    uint64_t pacing;
    double cost;
    uint8_t depth;
  } cases[] = {
      {"eth0", "", IT::Ethernet, 12, TxMode::Adaptive, 1000000, 0.0, 4},  // by_name beats default; overrides unreached
      {"eth1", "", IT::Ethernet, 8, TxMode::Adaptive, 1000000, 0.0, 4},
      {"wlan0", "", IT::WiFi, 8, TxMode::Adaptive, 7, 3.5, 4},  // overrides: pacing and cost only
      {"wlan1", "", IT::WiFi, 8, TxMode::Full, 1000000, 0.0, 4},
      {"wwan0", "02:00:00:00:00:0a", IT::Cellular4G, 8, TxMode::Adaptive, 42, 7.0, 4},
      {"wwan0", "02:00:00:00:00:0b", IT::Cellular4G, 8, TxMode::Adaptive, 1000000, 7.0, 4},  // capitals never match
      {"wwan1", "", IT::Cellular5G, 8, TxMode::Adaptive, 1000000, 10.0, 4},
  };
  // Each setting is looked up separately, so one interface can draw on several sections. For
  // `wwan0` with the MAC ending in `0a`, the pacing rate of 42 comes from `by_mac`, the redundancy
  // of 8 from `default`, the interleaver depth of 4 from `defaults`, and the cost of 7.0 from its
  // type. With the MAC ending in `0b` nothing matches, and pacing returns to 1000000.
  for (const auto& c : cases) {
    const auto r = resolve_interface_settings(ifs, c.name, c.mac, c.classified);
    EXPECT_EQ(r.iface_type, c.classified) << c.name;
    EXPECT_EQ(r.fec_redundancy_pct, c.redundancy) << c.name;
    EXPECT_EQ(r.tx_mode, c.tx) << c.name;
    EXPECT_EQ(r.pacing_rate_bps, c.pacing) << c.name << " " << c.mac;
    EXPECT_EQ(r.cost_per_gb, c.cost) << c.name;
    EXPECT_EQ(r.interleaver_depth, c.depth) << c.name;
    EXPECT_EQ(r.fec_window_size, 223) << c.name;  // 300 configured: capped
    EXPECT_TRUE(r.enabled);
  }
}

TEST(InterfaceResolution, DefaultsPerTypeAndTypeOverride) {
  // With no section filled in, what remains are the general defaults and the ones that depend on
  // the type. Redundancy, block size and cost differ by type; the other settings checked below are
  // the same for all four.
  InterfacesConfig none;
  struct Case {
    InterfaceType t;
    uint8_t redundancy;
    uint16_t block;
    double cost;
  } cases[] = {{InterfaceType::Ethernet, 5, 8, 0.0},
               {InterfaceType::WiFi, 10, 6, 0.0},
               {InterfaceType::Cellular4G, 20, 4, 7.0},
               {InterfaceType::Cellular5G, 15, 4, 10.0}};
  for (const auto& c : cases) {
    const auto r = resolve_interface_settings(none, "x0", "", c.t);
    EXPECT_EQ(r.fec_redundancy_pct, c.redundancy);
    EXPECT_EQ(r.fec_block_size, c.block);
    EXPECT_EQ(r.cost_per_gb, c.cost);
    EXPECT_EQ(r.pacing_rate_bps, 1000000u);
    EXPECT_EQ(r.max_fec_redundancy_pct, 30);
    EXPECT_TRUE(r.adaptive_fec);
    EXPECT_EQ(r.max_fec_share_of_target_pct, 30);
    EXPECT_EQ(r.fec_mode, "sliding_window");
    EXPECT_EQ(r.fec_window_size, 32);
    EXPECT_EQ(r.tx_mode, TxMode::Adaptive);
    // Unset in the defaults, but resolved to 1, so callers get a number and not an absent value.
    EXPECT_EQ(r.interleaver_depth, 1);
    EXPECT_EQ(r.interleaver_max_hold_ms, 50u);
    EXPECT_TRUE(r.enabled);
  }

  InterfacesConfig typed;
  // A configured type replaces the classified one before the fallbacks by type are chosen. The
  // interface is classified as WiFi below, yet it gets the Cellular5G values of 15 percent, blocks
  // of 4 and a cost of 10.0, not the WiFi ones of 10, 6 and 0.0.
  typed.default_.iface_type = "Cellular5G";
  typed.default_.enabled = false;
  typed.by_name["eth0"].enabled = true;
  typed.defaults.fec_window_size = 0;
  const auto r = resolve_interface_settings(typed, "wlan0", "", InterfaceType::WiFi);
  EXPECT_EQ(r.iface_type, InterfaceType::Cellular5G);
  EXPECT_EQ(r.fec_redundancy_pct, 15);
  EXPECT_EQ(r.fec_block_size, 4);
  EXPECT_EQ(r.cost_per_gb, 10.0);
  EXPECT_FALSE(r.enabled);
  // The configured 0 is raised to 1, as the 300 in the test above is cut to 223. Resolution
  // applies both limits itself, so they also hold for a config that did not come through the
  // loader.
  EXPECT_EQ(r.fec_window_size, 1);
  // `by_name` says true and wins over the false in `default`; `eth1` has no entry of its own and
  // takes the false.
  EXPECT_TRUE(resolve_interface_enabled(typed, "eth0", ""));
  EXPECT_FALSE(resolve_interface_enabled(typed, "eth1", ""));

  // A type text that does not parse keeps the classified type.
  typed.default_.iface_type = "lte";
  // Resolution reports no error for such a text. The loader is stricter: a `by_name` entry whose
  // type does not parse fails the load.
  EXPECT_EQ(resolve_interface_settings(typed, "wwan0", "", InterfaceType::Cellular4G).iface_type,
            InterfaceType::Cellular4G);
}

TEST(InterfaceResolution, TextsAreLowerCasedByUnicodeRulesWithoutTrimming) {
  EXPECT_EQ(*parse_tx_mode("FULL"), TxMode::Full);
  EXPECT_EQ(*parse_interface_type("WiFi"), InterfaceType::WiFi);
  // İ becomes two code points, i and a combining dot, so the lowered text looks much like "wifi"
  // but does not match it. The message quotes the lowered form and not the one given.
  EXPECT_EQ(parse_interface_type("WİFİ").error().to_string(),
            "invalid config value: unknown iface_type 'wi̇fi̇', expected 'ethernet', 'wifi', 'cellular4g' or "
            "'cellular5g'");
  EXPECT_EQ(parse_tx_mode("ÉTÉ").error().detail(), "unknown tx_mode 'été', expected 'full' or 'adaptive'");
  // One trailing space is enough to be refused. The cipher name is treated differently: the rule
  // fixtures accept it with spaces around it.
  EXPECT_FALSE(parse_tx_mode("full "));
}

}  // namespace
}  // namespace corvane::config
