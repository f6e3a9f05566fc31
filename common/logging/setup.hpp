#pragma once
// Installs a program's process-wide logging from its `logging` settings.

#include <string>
#include <string_view>

#include "common/config/types.hpp"
#include "common/result.hpp"

namespace corvane::logging {

// Held by main for the life of the process. Its destruction flushes queued lines (with a
// bounded wait) and stops the background file writer.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard();
};

// `program` names the log files ("corvane-client" -> corvane-client.YYYY-MM-DD.log). The
// error text names what failed.
Result<LogGuard, std::string> init_logging(std::string_view program, const config::LoggingConfig& cfg);

// Writes every queued line out, waiting a bounded time; safe to call on any exit path.
void flush_all();

}  // namespace corvane::logging
