#include "tests/support/log_times.hpp"

#include <charconv>
#include <sstream>

namespace corvane::test {
namespace {

bool read_int(std::string_view s, size_t at, size_t len, int& out) {
  if (at + len > s.size()) return false;
  const char* first = s.data() + at;
  const auto [end, ec] = std::from_chars(first, first + len, out);
  return ec == std::errc{} && end == first + len;
}

}  // namespace

std::optional<WallTime> console_line_time(std::string_view line) {
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ"
  int y, mo, d, h, mi, s, us;
  if (line.size() < 27 || line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' ||
      line[16] != ':' || line[19] != '.' || line[26] != 'Z')
    return std::nullopt;
  if (!read_int(line, 0, 4, y) || !read_int(line, 5, 2, mo) || !read_int(line, 8, 2, d) || !read_int(line, 11, 2, h) ||
      !read_int(line, 14, 2, mi) || !read_int(line, 17, 2, s) || !read_int(line, 20, 6, us))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) +
                                                 microseconds(us));
}

std::vector<WallTime> console_times(const std::string& console, std::string_view text) {
  std::vector<WallTime> out;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    if (const auto t = console_line_time(line)) out.push_back(*t);
  }
  return out;
}

std::vector<WallTime> session_log_times(const std::string& console, const std::string& session_log,
                                        std::string_view text) {
  std::vector<WallTime> out;
  const std::vector<WallTime> opened = console_times(console, "Session log: ");
  if (opened.empty()) return out;
  std::istringstream in(session_log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("T=") || line.find(text) == std::string::npos) continue;
    double secs = 0;
    const auto [end, ec] = std::from_chars(line.data() + 2, line.data() + line.size(), secs);
    if (ec != std::errc{} || end == line.data() + 2) continue;
    out.push_back(opened.back() + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(secs)));
  }
  return out;
}

}  // namespace corvane::test
