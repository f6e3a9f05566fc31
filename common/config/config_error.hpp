#pragma once
// The error of loading a configuration file, shared by both programs' loaders.

#include <cstdint>
#include <string>
#include <utility>

namespace corvane::config {

class ConfigError {
 public:
  enum class Kind : uint8_t {
    Io,       // reading the file failed (also: not valid UTF-8)
    Parse,    // TOML syntax or mapping onto the configuration types
    Invalid,  // a validation rule refused a value
  };

  static ConfigError io(std::string os_error) { return {Kind::Io, std::move(os_error)}; }
  // `report` is the full reader's report (position frame, quoted line, message, final
  // line feed), as config::toml_map produces it.
  static ConfigError parse(std::string report) { return {Kind::Parse, std::move(report)}; }
  static ConfigError invalid(std::string rule_message) { return {Kind::Invalid, std::move(rule_message)}; }

  Kind kind() const noexcept { return kind_; }
  // What the variant holds: the OS error, the reader's report or the rule's message.
  const std::string& detail() const noexcept { return detail_; }

  // "failed to read config file: {}", "failed to parse TOML: {}" or "invalid config value: {}".
  std::string to_string() const;

 private:
  ConfigError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace corvane::config
