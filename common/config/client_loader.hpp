#pragma once
// Loading of the client's configuration file: read, map onto ClientConfig, report unknown
// keys, validate, warn.
//
//   auto loaded = config::load_client_config(path);
//   if (!loaded) { print "Error: failed to load config from {path}: {loaded.error().to_string()}"; exit 1; }
//   install logging from loaded->config.logging;
//   config::emit_config_warnings(loaded->warnings);   // held until logging exists
//
// The rules run in a fixed order and only the first failure is reported. A load that fails
// returns no warnings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/config/client_config.hpp"
#include "common/config/config_error.hpp"
#include "common/config/config_warning.hpp"
#include "common/result.hpp"

namespace corvane::config {

struct LoadedClientConfig {
  ClientConfig config;
  // Unknown-key warnings first, then the deprecation and risk warnings, in the order they
  // arose; emit with emit_config_warnings() once logging is installed.
  std::vector<ConfigWarning> warnings;
};

// The file at `path`: Io when it cannot be read (missing, no permission, a directory, not
// UTF-8), Parse for TOML syntax and mapping errors, Invalid for the first failed rule.
Result<LoadedClientConfig, ConfigError> load_client_config(const std::string& path);
// The same for a document already read.
Result<LoadedClientConfig, ConfigError> load_client_config_text(std::string_view text);

// Appends the dotted path (below `client`) of every key of `file` that `effective` lacks,
// walking keys in ascending byte order and entering only tables that both have; an unknown
// key's value is not entered.
void find_unknown_keys(std::string_view prefix, const toml::table& file, const toml::table& effective,
                       std::vector<std::string>& unknown);

// Rule checks of the security section.
// hmac_auth_enabled needs a hmac_key that parses (unused, the key is not checked).
std::optional<ConfigError> check_hmac(const SecurityConfig& s);
// encryption_enabled needs hmac_auth_enabled, and then a cipher that parses.
std::optional<ConfigError> check_encryption(const SecurityConfig& s);

}  // namespace corvane::config
