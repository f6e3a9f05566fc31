#include "common/config/config_warning.hpp"

#include <cassert>
#include <vector>

#include "common/log.hpp"
#include "common/logging/setup.hpp"

namespace corvane::config {
namespace {

log::Field field_of(const std::pair<std::string, ConfigWarning::Value>& f) {
  return std::visit([&](const auto& v) { return log::Field(f.first, v); }, f.second);
}

constexpr std::string_view kTarget = "corvane_common::config";

}  // namespace

void print_config_warnings(std::ostream& out, std::span<const ConfigWarning> warnings) {
  for (const ConfigWarning& w : warnings) {
    std::vector<log::Field> fields;
    for (const auto& f : w.fields) fields.push_back(field_of(f));
    logging::write_console_line(out, {log::Level::Warn, kTarget, w.message, fields});
  }
}

void emit_config_warnings(std::span<const ConfigWarning> warnings) {
  for (const ConfigWarning& w : warnings) {
    const auto& f = w.fields;
    // log::write takes its fields as a braced list: one call per count.
    switch (f.size()) {
      case 0: LOG_WARN(kTarget, w.message); break;
      case 1: LOG_WARN(kTarget, w.message, {field_of(f[0])}); break;
      case 2: LOG_WARN(kTarget, w.message, {field_of(f[0]), field_of(f[1])}); break;
      case 3: LOG_WARN(kTarget, w.message, {field_of(f[0]), field_of(f[1]), field_of(f[2])}); break;
      default:
        assert(f.size() == 4 && "loader warnings carry at most four fields");
        LOG_WARN(kTarget, w.message, {field_of(f[0]), field_of(f[1]), field_of(f[2]), field_of(f[3])});
        break;
    }
  }
}

}  // namespace corvane::config
