#include "common/logging/setup.hpp"

#include "common/log.hpp"

namespace corvane::logging {

// Placeholder back end: the console sink of common/log.cpp stays in place.
LogGuard::~LogGuard() { log::flush(); }

Result<LogGuard, std::string> init_logging(std::string_view, const config::LoggingConfig&) { return LogGuard{}; }

void flush_all() { log::flush(); }

}  // namespace corvane::logging
