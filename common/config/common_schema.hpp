#pragma once
// TOML mapping of the configuration sections that both programs' files share.

#include "common/config/toml_map.hpp"
#include "common/config/types.hpp"

namespace corvane::config::toml_map {

// The `logging` table (`[client.logging]`, `[server.logging]`).
template <>
struct Schema<LoggingConfig> {
  static constexpr std::string_view kName = "LoggingConfig";
  template <class V, class S>
  static void fields(V& v, S& s) {
    v.field("level", s.level);
    v.field("format", s.format);
    v.field("log_dir", s.log_dir);
    v.field("max_log_files", s.max_log_files, usize);
  }
};

}  // namespace corvane::config::toml_map
