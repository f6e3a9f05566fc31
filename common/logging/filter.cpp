/*
 * Turns a comma-separated directive string into numeric thresholds and tests events against them.
 * Parsing splits the text and hands each targeted item to add(), which keeps the list ordered so
 * that enabled() can stop at the first match. most_verbose() reduces the same thresholds to the
 * single level that log::install() stores for the inlined check.
 */
#include "common/logging/filter.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace corvane::logging {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A level word as the threshold it sets: a log::Level value, or 5 for "off".
std::optional<uint8_t> parse_level_word(std::string_view word) {
  // The index is the returned value, so the order must follow log::Level: "WARN" is lowered and
  // gives 3, and "off" gives 5, equal to kOff.
  static constexpr std::array<std::string_view, 6> kWords = {"trace", "debug", "info", "warn", "error", "off"};
  const std::string lower = text::ascii_lower(word);
  for (size_t i = 0; i < kWords.size(); ++i)
    if (lower == kWords[i]) return uint8_t(i);
  return std::nullopt;
}

// Module paths: word characters, "::" and "-"; bytes above 0x7F pass so that non-ASCII
// identifiers are not refused.
bool is_target(std::string_view s) {
  // all_of is true for an empty range, so without this test "=info" would parse with an empty
  // target.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c >= 0x80;
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<DirectiveFilter> DirectiveFilter::parse(std::string_view directives) {
  DirectiveFilter f;
  while (true) {
    const size_t comma = directives.find(',');
    const std::string_view item = trim_blanks(directives.substr(0, comma));
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view target = trim_blanks(item.substr(0, eq));
        const auto level = parse_level_word(trim_blanks(item.substr(eq + 1)));
        if (!is_target(target) || !level) return std::nullopt;
        // A level word is tried before a bare target because "debug" would also pass is_target().
        f.add(std::string(target), *level);
      } else if (const auto level = parse_level_word(item)) {
        f.global_ = *level;
      } else if (is_target(item)) {
        f.add(std::string(item), uint8_t(log::Level::Trace));
      } else {
        return std::nullopt;
      }
    }
    // The loop must end here: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last item would be parsed forever.
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return f;
}

DirectiveFilter DirectiveFilter::from_setting(std::string_view level) {
  if (auto f = parse(level)) return std::move(*f);
  return *parse("info");
}

void DirectiveFilter::add(std::string target, uint8_t min_level) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(targeted_.begin(), targeted_.end(), [&](const Directive& d) { return d.target == target; });
  if (same != targeted_.end()) {
    same->min_level = min_level;
    return;
  }
  targeted_.push_back({std::move(target), min_level});
  // Longest first lets enabled() take the first match: with "a=info,a::b=debug", a Debug event
  // from a::b::c meets a::b before a.
  std::stable_sort(targeted_.begin(), targeted_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

bool DirectiveFilter::enabled(log::Level level, std::string_view target) const {
  // The first match decides even when it refuses: under "info,a=off" an Error from a compares 4 >=
  // 5 and never falls back to global_.
  for (const auto& d : targeted_)
    if (target_matches(d.target, target)) return uint8_t(level) >= d.min_level;
  return global_ && uint8_t(level) >= *global_;
}

// The result must not exceed a threshold in use, or log::enabled() would reject events before
// asking this filter. "info,a=debug" gives min(2, 1), so Debug.
log::Level DirectiveFilter::most_verbose() const {
  uint8_t most = kOff;
  if (global_) most = *global_;
  for (const auto& d : targeted_) most = std::min(most, d.min_level);
  // With nothing enabled, ERROR events still ask enabled(), which refuses them.
  return most >= kOff ? log::Level::Error : log::Level(most);
}

}  // namespace corvane::logging
