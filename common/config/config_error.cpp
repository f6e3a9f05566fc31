/*
 * Renders a configuration error as one line: a prefix chosen by its kind, followed by the stored
 * detail.
 */
#include "common/config/config_error.hpp"

namespace corvane::config {

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "failed to read config file: " + detail_;
    case Kind::Parse: return "failed to parse TOML: " + detail_;
    case Kind::Invalid: return "invalid config value: " + detail_;
  }
  // Reached only when kind_ matches no case.
  return detail_;
}

}  // namespace corvane::config
