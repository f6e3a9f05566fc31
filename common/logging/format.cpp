/*
 * Renders one log event and a Unix time in microseconds as a newline-terminated line, either text
 * with optional terminal colours or a JSON object. Both forms append to the caller's string and
 * leave its earlier contents alone. Text values are written piece by piece, while the JSON form
 * first builds an ordered object and then serialises it once. The two share the timestamp format.
 */
#include "common/logging/format.hpp"

#include <chrono>
#include <cmath>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvane::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each result is five characters wide, so the targets after it line up in text lines; the JSON
// form uses log::level_name() instead.
std::string_view padded_level(log::Level l) {
  switch (l) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return " INFO";
    case log::Level::Warn: return " WARN";
    case log::Level::Error: return "ERROR";
  }
  return "    ?";
}

std::string_view level_colour(log::Level l) {
  switch (l) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "";
}

// Shortest text that reads back exactly, with ".0" on whole numbers so a float field does
// not look like an integer one.
void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Remembers where this number begins, since `out` already holds the rest of the line and only
  // the new characters may be examined. A result of "3" becomes "3.0", while "0.5" and "1e+20"
  // contain another character and stay as they are.
  const size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", v);
  if (out.find_first_not_of("-0123456789", start) == std::string::npos) out += ".0";
}

void append_text_value(std::string& out, const log::Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) out += text::quote_escaped(v);
        else if constexpr (std::is_same_v<V, log::Display>) out += v.text;
        else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<V, double>) append_double(out, v);
        else fmt::format_to(std::back_inserter(out), "{}", v);
      },
      value);
}

nlohmann::ordered_json json_value(const log::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<V, log::Display>) return std::string(v.text);
        else return v;  // integers, doubles (NaN and infinities become null), booleans
      },
      value);
}

}  // namespace

std::string format_timestamp(int64_t unix_us) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds(unix_us)};
  // floor rounds towards the past, unlike a truncating cast, so the time of day is never negative:
  // -1 gives 1969-12-31T23:59:59.999999Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

void append_text_line(std::string& out, const log::Event& ev, int64_t unix_us, bool colour) {
  const std::string ts = format_timestamp(unix_us);
  // Every styled piece ends with its own reset, so no style carries over into the message or the
  // field values.
  if (colour) {
    out.append(kDim).append(ts).append(kReset).append(" ");
    out.append(level_colour(ev.level)).append(padded_level(ev.level)).append(kReset).append(" ");
    out.append(kDim).append(ev.target).append(kReset).append(kDim).append(":").append(kReset).append(" ");
  } else {
    out.append(ts).append(" ").append(padded_level(ev.level)).append(" ").append(ev.target).append(": ");
  }
  out.append(ev.message);
  for (const auto& f : ev.fields) {
    out.push_back(' ');
    if (colour) out.append(kItalic).append(f.key).append(kReset).append(kDim).append("=").append(kReset);
    else out.append(f.key).append("=");
    append_text_value(out, f.value);
  }
  out.push_back('\n');
}

void append_json_line(std::string& out, const log::Event& ev, int64_t unix_us) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = std::string(ev.message);
  // Assignment by key means a repeated key keeps its first position and takes the last value,
  // whereas a text line shows both.
  for (const auto& f : ev.fields) fields[std::string(f.key)] = json_value(f.value);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = format_timestamp(unix_us);
  line["level"] = std::string(log::level_name(ev.level));
  line["fields"] = std::move(fields);
  line["target"] = std::string(ev.target);
  // Indent -1 gives the compact form, and line breaks inside strings are escaped, so an event
  // stays on one line. The replace handler substitutes U+FFFD for invalid UTF-8, where the default
  // handler would throw.
  out += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out.push_back('\n');
}

// A null pointer (variable not set) and an empty value both leave colour on; any other text turns
// it off, even "0".
bool colour_from_env(const char* no_color) noexcept { return no_color == nullptr || no_color[0] == '\0'; }

}  // namespace corvane::logging
