#pragma once
// Enumerations and small records of the configuration that several modules of both
// programs share. The configuration loader maps their texts; other modules only use them.

#include <cstdint>
#include <string>

namespace corvane::config {

// Ordinals index every per-type table (fallbacks, congestion thresholds).
enum class InterfaceType : uint8_t { Ethernet = 0, WiFi = 1, Cellular4G = 2, Cellular5G = 3 };
inline constexpr int kInterfaceTypeCount = 4;

enum class TxMode : uint8_t { Full, Adaptive };
enum class Strategy : uint8_t { LowLatency, HighBandwidth, Hybrid };
enum class ScoringMethod : uint8_t { Multiplicative, CongestionReactive };

// Default of both programs' data-cipher setting: "aes256gcm".
std::string default_cipher();

// The `logging` table, the same in both programs' files.
struct LoggingConfig {
  std::string level = "info";    // filter directive
  std::string format = "pretty";  // "json" gives one JSON object per line
  std::string log_dir;            // empty: console only
  uint64_t max_log_files = 7;
};

}  // namespace corvane::config
