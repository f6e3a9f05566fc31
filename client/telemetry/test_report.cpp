#include "client/telemetry/test_report.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace corvane::test_report {
namespace {

// First line of a command's output, trimmed; empty when it fails.
std::string first_line_of(const char* command) {
  std::FILE* p = ::popen(command, "r");
  if (!p) return {};
  char buf[256];
  std::string out;
  if (std::fgets(buf, sizeof buf, p)) out = buf;
  const int status = ::pclose(p);
  if (status != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::string utc_timestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::pair<std::string, std::string> git_info() {
  return {first_line_of("git rev-parse --abbrev-ref HEAD 2>/dev/null"),
          first_line_of("git rev-parse --short HEAD 2>/dev/null")};
}

void write_test_report(const ReportContext&, const SessionTotals&) {}

}  // namespace corvane::test_report
