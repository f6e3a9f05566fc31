#pragma once
// The level filter of both programs, built from the `logging.level` directive string, e.g.
// "info,corvane_server::receiver=debug,cc_trace=trace".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace corvane::logging {

// Directives are separated by ","; empty items are skipped and blanks around a item or
// its "=" are ignored. A item is a level word ("trace", "debug", "info", "warn", "error",
// "off", any letter case) for every target, "target=level", or a bare target (every level
// of that target). A target matches itself and the module paths below it:
// "corvane_server" matches "corvane_server::receiver" but not "corvane_server_x". The
// directive with the longest matching target decides; among equal targets the last one
// given wins; an event that no directive matches is dropped.
class DirectiveFilter final : public log::Filter {
 public:
  // A filter with no directives: nothing passes.
  DirectiveFilter() = default;

  // nullopt when any item does not parse.
  static std::optional<DirectiveFilter> parse(std::string_view directives);
  // The settings' rule: a text that does not parse is replaced by "info", silently; an
  // empty text (no directives) lets nothing through.
  static DirectiveFilter from_setting(std::string_view level);

  bool enabled(log::Level level, std::string_view target) const override;
  log::Level most_verbose() const override;

 private:
  static constexpr uint8_t kOff = 5;  // above Error: nothing passes
  struct Directive {
    std::string target;
    uint8_t min_level;  // a log::Level value, or kOff
  };

  void add(std::string target, uint8_t min_level);

  std::vector<Directive> targeted_;  // longest target first
  std::optional<uint8_t> global_;    // the directive without a target, if any
};

}  // namespace corvane::logging
