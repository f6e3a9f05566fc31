#pragma once
// The two line formats of both programs' logs: text ("pretty") and JSON. Pure: the time of
// the event is an argument (microseconds since the Unix epoch, UTC).

#include <cstdint>
#include <string>

#include "common/log.hpp"

namespace corvane::logging {

// "2026-08-09T18:25:01.123456Z"
std::string format_timestamp(int64_t unix_us);

// One text line, '\n' included:
//   2026-08-09T18:25:01.123456Z  INFO corvane_server: Starting corvane-server listen=0.0.0.0:6000
// time, the level right-aligned in five characters, the target and ":", the message, then
// name=value per field: text values quoted with backslash escapes, display values as they
// are, numbers and booleans plainly. With colour the time and target are dimmed, the level
// coloured (TRACE purple, DEBUG blue, INFO green, WARN yellow, ERROR red) and field names
// in italics.
void append_text_line(std::string& out, const log::Event& ev, int64_t unix_us, bool colour);

// One JSON object and '\n', members in this order: "timestamp", "level", "fields" (holding
// "message" first, then the fields in their order; numbers and booleans as JSON values,
// everything else as strings), "target". Text that is not valid UTF-8 is repaired with
// U+FFFD so that the line always parses.
void append_json_line(std::string& out, const log::Event& ev, int64_t unix_us);

// Colour on text console lines unless NO_COLOR is set to a non-empty value (`no_color` is
// getenv("NO_COLOR"), null when unset). Whether standard output is a terminal plays no part.
bool colour_from_env(const char* no_color) noexcept;

}  // namespace corvane::logging
