#pragma once
// Installs a program's process-wide logging from its `logging` settings: the level filter,
// the console output on standard output (text or JSON lines) and, with a `log_dir`, the
// daily file "<program>.<YYYY-MM-DD>.log" written by a background thread.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/config/types.hpp"
#include "common/log.hpp"
#include "common/result.hpp"

namespace corvane::logging {

class LogGuard;

// `program` names the log files ("corvane-client" -> corvane-client.YYYY-MM-DD.log). The
// error text names what failed: "failed to create log file appender in "<log_dir>": <step>:
// <system error>". Called once, early in main; a later call replaces the installed output
// (the previous file writer is flushed and stopped).
Result<LogGuard, std::string> init_logging(std::string_view program, const config::LoggingConfig& cfg);

// Held by main for the life of the process. Its destruction flushes queued lines (with a
// bounded wait) and stops the background file writer; console output stays installed.
// A moved-from guard does nothing.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&& o) noexcept;
  LogGuard& operator=(LogGuard&& o) noexcept;
  ~LogGuard();

 private:
  friend Result<LogGuard, std::string> init_logging(std::string_view, const config::LoggingConfig&);
  explicit LogGuard(uint64_t generation) : generation_(generation) {}
  void release() noexcept;

  uint64_t generation_ = 0;  // the installation this guard stops; 0: none
};

// Writes every queued line out, waiting a bounded time (2 s); safe to call on any exit path
// and from any thread. init_logging also registers it with atexit(), so std::exit() flushes;
// call it yourself before _exit(), quick_exit() or abort().
void flush_all();

// File lines lost because the writer's queue was full (or the writer stopped).
uint64_t dropped_file_lines();

// Writes `ev` to `out` as one text line of the console, timed now, with no logging
// installed: a configuration check prints the warnings the start would log.
void write_console_line(std::ostream& out, const log::Event& ev);

}  // namespace corvane::logging
