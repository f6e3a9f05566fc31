#include "server/engine/engine_settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/config/server_loader.hpp"
#include "common/saturating.hpp"
#include "server/engine/session.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

TEST(EngineSettings, TakenFromTheConfiguration) {
  config::ServerConfig cfg;
  EngineSettings s = settings_from_config(cfg);
  EXPECT_EQ(s.max_clients, 50u);
  EXPECT_EQ(s.session_timeout_us, 30'000'000u);
  EXPECT_FALSE(s.auth_enabled());
  EXPECT_EQ(s.control_plane_port, 0u);
  EXPECT_FALSE(s.monitor_port_range);

  cfg.security.hmac_auth_enabled = true;
  cfg.security.hmac_key = "00112233445566778899aabbccddeeff";
  cfg.security.encryption_enabled = true;
  cfg.security.cipher = "chacha20poly1305";
  cfg.control_plane_port = 9000;
  cfg.output.monitor_port_range = config::PortRange{7100, 7199};
  s = settings_from_config(cfg);
  EXPECT_TRUE(s.auth_enabled());
  EXPECT_TRUE(s.encryption_enabled);
  EXPECT_EQ(s.cipher, auth::DataCipher::ChaCha20Poly1305);
  EXPECT_EQ(s.control_plane_port, 9000u);
  EXPECT_EQ(s.monitor_port_range, (std::pair<uint16_t, uint16_t>{7100, 7199}));
}

// Every integer key of the server's file at the largest value a file can hold (2^63 - 1) loads
// and reaches the engine saturated: no time-out, period or buffer depth wraps into a small one.
TEST(EngineSettings, EveryIntegerKeyAtItsLargestValueSaturates) {
  const char* keys[] = {"jitter_buffer_ms", "min_jitter_buffer_ms", "feedback_interval_ms", "max_clients",
                        "max_sessions", "session_timeout_s", "metrics.websocket_interval_ms", "logging.max_log_files"};
  for (const char* key : keys) {
    const std::string text = fmt::format("[server]\n{} = 9223372036854775807\n", key);
    auto cfg = config::parse_server_config(text);
    ASSERT_TRUE(cfg) << key << ": " << cfg.error().to_string();
    const EngineSettings s = settings_from_config(*cfg);
    EXPECT_GE(s.feedback_interval_ms, 1u) << key;
    EXPECT_GE(s.session_timeout_us, 1'000'000u) << key;
    const auto [lower, upper] = jitter_bounds_us(s.jitter_buffer_ms, s.min_jitter_buffer_ms);
    EXPECT_LE(lower, upper) << key;
    SessionState session(s.jitter_buffer_ms, s.min_jitter_buffer_ms, s.session_timeout_us, 1'000'000);
    EXPECT_GE(session.grace_deadline_from(1'000'000), 1'000'000u) << key;
    EXPECT_LE(sat::timer_wait_ms(cfg->metrics.websocket_interval_ms), sat::kMaxTimerWait) << key;
  }
  auto big = config::parse_server_config("[server]\nsession_timeout_s = 9223372036854775807\n"
                                         "feedback_interval_ms = 9223372036854775807\n"
                                         "jitter_buffer_ms = 9223372036854775807\n");
  ASSERT_TRUE(big);
  const EngineSettings s = settings_from_config(*big);
  EXPECT_EQ(s.session_timeout_us, UINT64_MAX);
  EXPECT_EQ(s.feedback_interval_ms, UINT32_MAX);
  EXPECT_EQ(jitter_bounds_us(s.jitter_buffer_ms, s.min_jitter_buffer_ms).second, UINT64_MAX);
}

}  // namespace
}  // namespace corvane::receiver
