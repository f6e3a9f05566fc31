// Every integer key of the client's file at the largest value its type takes (TOML integers
// stop at 2^63 - 1) loads, or fails with its rule's message, and reaches the code that turns
// it into a time, a rate or a count without wrapping or undefined behaviour (the sanitizer
// build runs this too): periods and deadlines saturate.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "client/controller/dispatch.hpp"
#include "client/controller/path_table.hpp"
#include "client/controller/supervision.hpp"
#include "client/path/congestion.hpp"
#include "client/path/time_sync.hpp"
#include "client/path/tx_loop.hpp"
#include "common/config/client_loader.hpp"
#include "common/config/interfaces.hpp"
#include "common/fec/block_encoder.hpp"
#include "common/saturating.hpp"

namespace corvane {
namespace CORVANE_TEST_FILE_ID {

constexpr uint64_t kI64Max = uint64_t(INT64_MAX);
constexpr uint64_t kNow = 5'000'000'000;  // a steady clock reading, µs

// What the client's paths and controller derive from a loaded configuration, with the
// conversions they use.
void use_everything(const config::ClientConfig& c) {
  const config::ResolvedInterfaceSettings s =
      config::resolve_interface_settings(c.interfaces, "eth0", "", config::InterfaceType::Ethernet);
  config::CongestionConfig cc_cfg = c.congestion;
  cc_cfg.enable_probe_bw = c.probe_bw_enabled();
  congestion::CongestionController cc(cc_cfg, s.pacing_rate_bps, 100'000, s.iface_type, sender::ProbeGrant{}, kNow);
  (void)cc.after_burst(kNow + 1);
  (void)sender::rtt_ping_due(kNow, kNow + 1, c.congestion.rtt_ping_interval_ms);
  (void)sender::handshake_retry_delay_us(3, c.handshake_retry_delay_s);
  (void)sender::drain_wait(1'000'000, c.target_bitrate_bps, 1000, c.jitter_buffer_ms);
  (void)supervision::handshake_timed_out(kNow, kNow + 1, c.handshake_timeout_s);
  supervision::BackoffTable backoff;
  (void)supervision::arm_backoff(backoff, "eth0", kNow, c.handshake_backoff_base_s, c.handshake_backoff_max_s);
  (void)dispatch::staleness_bound_us(c.quality_scoring.owd_staleness_timeout_ms);
  (void)dispatch::staleness_bound_us(c.congestion.redistribution_grace_ms);
  (void)controller::clamp_interleaver(s.interleaver_depth, c.min_jitter_buffer_ms, s.interleaver_max_hold_ms,
                                      s.fec_block_size, s.pacing_rate_bps, s.fec_mode);
  (void)controller::fec_budget_bps(c.target_bitrate_bps, s.max_fec_share_of_target_pct);
  fec::BlockEncoder block(s.fec_block_size, s.fec_redundancy_pct);
  sender::TimeSyncCycle sync(c.time_sync_interval_s, c.time_sync_rounds, kNow);
  (void)sync;
  (void)sat::timer_wait_ms(c.discovery_probe_timeout_ms);
  (void)c.handshake_jitter_buffer_ms();
  (void)c.handshake_min_jitter_buffer_ms();
  (void)c.handshake_session_timeout_s();
}

TEST(ConfigIntegerLimits, EveryIntegerKeyAtItsLargestValueLoadsAndSaturates) {
  struct Case {
    const char* table;  // below [client]; empty: the table itself
    const char* key;
    uint64_t value;
    const char* error;  // the rule's message, or null when it loads
  };
  constexpr uint64_t u8 = UINT8_MAX, u16 = UINT16_MAX, u32 = UINT32_MAX;
  const Case cases[] = {
      {"", "mtu", kI64Max, "invalid config value: mtu=9223372036854775807 out of range [64, 1454]"},
      {"", "target_bitrate_bps", kI64Max, nullptr},
      {"", "jitter_buffer_ms", kI64Max, nullptr},
      {"", "min_jitter_buffer_ms", kI64Max, nullptr},
      {"", "time_sync_rounds", u32, "invalid config value: time_sync_rounds=4294967295 out of range [0, 100]"},
      {"", "session_timeout_s", kI64Max, nullptr},
      {"", "handshake_timeout_s", kI64Max, nullptr},
      {"", "handshake_retry_delay_s", kI64Max, nullptr},
      {"", "handshake_backoff_base_s", kI64Max, nullptr},
      {"", "handshake_backoff_max_s", kI64Max, nullptr},
      {"", "discovery_probe_timeout_ms", kI64Max,
       "invalid config value: discovery_probe_timeout_ms=9223372036854775807 out of range [1, 10000]"},
      {"", "discovery_probe_retries", u32, "invalid config value: discovery_probe_retries=4294967295 out of range [0, 10]"},
      {"", "interleaver_engage_dwell_ms", u32, nullptr},
      {"interfaces.defaults", "pacing_rate_bps", kI64Max, nullptr},
      {"interfaces.defaults", "fec_block_size", u16,
       "invalid config value: interfaces.defaults.fec_block_size=65535 out of range [1, 4096]"},
      {"interfaces.defaults", "fec_window_size", u16, nullptr},
      {"interfaces.defaults", "interleaver_depth", u8, nullptr},
      {"interfaces.defaults", "interleaver_max_hold_ms", u32, nullptr},
      {"interfaces.defaults", "max_fec_redundancy_pct", u8, nullptr},
      {"interfaces.defaults", "max_fec_share_of_target_pct", u8, nullptr},
      {"interfaces.default", "pacing_rate_bps", kI64Max, nullptr},
      {"interfaces.default", "interleaver_max_hold_ms", u32, nullptr},
      {"congestion", "probe_rtt_duration_ms", kI64Max, nullptr},
      {"congestion", "rtt_ping_interval_ms", kI64Max, nullptr},
      {"congestion", "increase_step_limit", u32, nullptr},
      {"congestion", "max_pacing_rate_bps", kI64Max, nullptr},
      {"congestion", "redistribution_grace_ms", kI64Max, nullptr},
      {"congestion", "cc_floor_escape_clear_ticks", u32, nullptr},
      {"quality_scoring", "pf_timeout_cycles", u32, nullptr},
      {"quality_scoring", "probing_good_count", u32, nullptr},
      {"quality_scoring", "retx_budget_per_tick", u32, nullptr},
      {"quality_scoring", "owd_staleness_timeout_ms", kI64Max, nullptr},
      {"quality_scoring", "cb3_demote_consecutive", u32, nullptr},
      {"metrics", "websocket_interval_ms", kI64Max, nullptr},
      {"logging", "max_log_files", kI64Max, nullptr},
  };
  for (const Case& k : cases) {
    for (const uint64_t value : {k.value, uint64_t(0)}) {
      const std::string where = fmt::format("{}{}{} = {}", k.table, *k.table ? "." : "", k.key, value);
      const std::string text = *k.table ? fmt::format("[client]\nserver_ip = \"192.0.2.1\"\n[client.{}]\n{} = {}\n",
                                                      k.table, k.key, value)
                                        : fmt::format("[client]\nserver_ip = \"192.0.2.1\"\n{} = {}\n", k.key, value);
      auto loaded = config::load_client_config_text(text);
      if (value == k.value && k.error) {
        ASSERT_FALSE(loaded) << where;
        EXPECT_EQ(loaded.error().to_string(), k.error) << where;
        continue;
      }
      if (!loaded) {  // 0 breaks a rule for some keys: the rule says so
        EXPECT_EQ(value, 0u) << where << ": " << loaded.error().to_string();
        continue;
      }
      use_everything(loaded->config);
    }
  }
}

TEST(ConfigIntegerLimits, PeriodsAndDeadlinesSaturate) {
  // An RTT ping interval of 2^63 - 1 ms: the next ping is never due, not due at once.
  EXPECT_TRUE(sender::rtt_ping_due(std::nullopt, kNow, kI64Max));
  EXPECT_FALSE(sender::rtt_ping_due(kNow, UINT64_MAX - 1, kI64Max));
  EXPECT_TRUE(sender::rtt_ping_due(kNow, kNow + 50'000, 50));
  EXPECT_FALSE(sender::rtt_ping_due(kNow, kNow + 49'999, 50));
  // A timer wait (probe time-out, dashboard period) stops at about 31 years, so the steady
  // clock's nanoseconds plus it cannot overflow.
  EXPECT_EQ(sat::timer_wait_ms(kI64Max), sat::kMaxTimerWait);
  EXPECT_EQ(sat::timer_wait_ms(800), std::chrono::milliseconds(800));
  const auto far = std::chrono::steady_clock::now() + sat::timer_wait_ms(UINT64_MAX);
  EXPECT_GT(far, std::chrono::steady_clock::now());
  EXPECT_EQ(sat::mul(kI64Max, 1000), UINT64_MAX);
  EXPECT_EQ(sat::add(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(sat::mul(7, 1000), 7000u);
}

}  // namespace
}  // namespace corvane
