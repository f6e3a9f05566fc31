#pragma once
// When the programs did what their logs say. Every console line begins with its UTC time to
// the microsecond ("2026-12-14T22:20:42.123456Z INFO ..."), and every line of the client's
// session log with "T=<seconds>" since the log was opened, which the client's console line
// "Session log: <path>" dates. A lab test reads its own moments from the same clock (the
// system clock), so it tells when a timer fired, and in which order the events came, from the
// program's own record rather than from when the test happened to look.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

using WallTime = std::chrono::system_clock::time_point;

// A line's time is when it was written, a moment after the pass that acted read its own
// clock (on a loaded machine up to tens of milliseconds later), and the session log's times
// are to the millisecond: two lines of timers that fired on time can read up to this much
// closer together than the timers, and a test that checks that a timer did not fire early
// allows it.
inline constexpr double kLineTimeSlackMs = 50.0;

inline WallTime wall_now() { return std::chrono::system_clock::now(); }
inline double ms_between(WallTime a, WallTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The time at the head of a console line; nothing when it has none.
std::optional<WallTime> console_line_time(std::string_view line);
// When each line of `console` holding `text` was written, in order.
std::vector<WallTime> console_times(const std::string& console, std::string_view text);
// When each line of the session log holding `text` was written, in order: its T= added to
// the time the client's console output says the log was opened. Empty when that line is
// missing.
std::vector<WallTime> session_log_times(const std::string& console, const std::string& session_log,
                                        std::string_view text);

}  // namespace corvane::test
