#include "server/engine/engine_settings.hpp"

#include <gtest/gtest.h>

namespace corvane::receiver {
namespace {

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

}  // namespace
}  // namespace corvane::receiver
