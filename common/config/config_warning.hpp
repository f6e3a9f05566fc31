#pragma once
// Warnings of a configuration loader. Loading runs before logging exists (the logging
// settings come from the same file), so the loader returns its warnings and the program
// emits them once it has installed logging.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::config {

struct ConfigWarning {
  using Value = std::variant<std::string, uint64_t, double>;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;  // at most 4
};

// Logs each warning at WARN with the target "corvane_common::config", in order.
void emit_config_warnings(std::span<const ConfigWarning> warnings);
// Writes the same lines to `out` with no logging installed (a configuration check).
void print_config_warnings(std::ostream& out, std::span<const ConfigWarning> warnings);

}  // namespace corvane::config
