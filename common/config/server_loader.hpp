#pragma once
// Loading corvane-server's configuration file.

#include <filesystem>

#include "common/config/config_error.hpp"
#include "common/config/server_config.hpp"
#include "common/result.hpp"

namespace corvane::config {

// Reads the file as UTF-8 (a leading byte-order mark is skipped), parses it as TOML, maps
// its `server` table onto ServerConfig (every key but `server` has a default; unknown keys
// are ignored) and checks the rules of first_broken_rule(). Reports only the first failure;
// writes and logs nothing.
Result<ServerConfig, ConfigError> load_server_config(const std::filesystem::path& path);

// The same from text already read, for callers that hold the document.
Result<ServerConfig, ConfigError> parse_server_config(std::string_view text);

}  // namespace corvane::config
