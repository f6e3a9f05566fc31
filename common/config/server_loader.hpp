#pragma once
// Loading corvane-server's configuration file.

#include <filesystem>

#include <vector>

#include "common/config/config_error.hpp"
#include "common/config/config_warning.hpp"
#include "common/config/server_config.hpp"
#include "common/result.hpp"

namespace corvane::config {

// Reads the file as UTF-8 (a leading byte-order mark is skipped), parses it as TOML, maps
// its `server` table onto ServerConfig (every key but `server` has a default; unknown keys
// are ignored) and checks the rules of first_broken_rule(). Reports only the first failure;
// writes and logs nothing. A configuration that loads may still hold what an operator would
// not mean: a key the server does not know (a misspelt one is ignored) or an output mode
// that emits nothing. Those are appended to `warnings`, when given, for the program to log
// once it has logging (or to print, for a check).
Result<ServerConfig, ConfigError> load_server_config(const std::filesystem::path& path,
                                                     std::vector<ConfigWarning>* warnings = nullptr);

// The same from text already read, for callers that hold the document.
Result<ServerConfig, ConfigError> parse_server_config(std::string_view text,
                                                      std::vector<ConfigWarning>* warnings = nullptr);

}  // namespace corvane::config
