#include "common/logging/setup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/logging/file_writer.hpp"
#include "common/logging/filter.hpp"
#include "common/logging/format.hpp"
#include "common/logging/program_sink.hpp"
#include "common/logging/rolling_file.hpp"
#include "common/text.hpp"

namespace corvane::logging {
namespace {

struct Installed {
  std::mutex mu;
  uint64_t generation = 0;
  std::shared_ptr<FileWriter> writer;
};

// Never destroyed: the atexit flush and threads that log during exit still find it.
Installed& installed() {
  static auto* s = new Installed();
  return *s;
}

int64_t wall_now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void report_to_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

}  // namespace

Result<LogGuard, std::string> init_logging(std::string_view program, const config::LoggingConfig& cfg) {
  auto filter = std::make_shared<DirectiveFilter>(DirectiveFilter::from_setting(cfg.level));
  const bool json = cfg.format == "json";

  std::shared_ptr<FileWriter> writer;
  if (!cfg.log_dir.empty()) {
    auto file = RollingFile::open({cfg.log_dir, std::string(program), cfg.max_log_files}, wall_now_us(),
                                  report_to_stderr);
    if (!file.ok())
      return Err{fmt::format("failed to create log file appender in {}: {}", text::quote_escaped(cfg.log_dir),
                             file.error())};
    auto rolling = std::make_shared<RollingFile>(std::move(file).value());
    try {
      writer = std::make_shared<FileWriter>(
          [rolling](std::string_view lines, int64_t now_us) { rolling->write(lines, now_us); }, wall_now_us);
    } catch (const std::system_error& e) {
      return Err{fmt::format("failed to start the log writer thread: {}", e.what())};
    }
  }

  auto sink = std::make_shared<ProgramSink>(ProgramSinkOptions{
      .json = json,
      .colour = !json && colour_from_env(std::getenv("NO_COLOR")),
      .console_fd = STDOUT_FILENO,
      .file = writer,
      .clock = wall_now_us,
      .report = report_to_stderr,
  });

  std::shared_ptr<FileWriter> previous;
  uint64_t generation;
  {
    Installed& in = installed();
    std::lock_guard lock(in.mu);
    previous = std::exchange(in.writer, writer);
    generation = ++in.generation;
    log::install(std::move(sink), std::move(filter));
  }
  if (previous) previous->stop(kFlushWait);

  // Lines still queued when the process ends would be lost: every std::exit() path flushes.
  static std::once_flag at_exit_registered;
  std::call_once(at_exit_registered, [] { std::atexit(flush_all); });
  return LogGuard(generation);
}

LogGuard::LogGuard(LogGuard&& o) noexcept : generation_(std::exchange(o.generation_, 0)) {}

LogGuard& LogGuard::operator=(LogGuard&& o) noexcept {
  if (this != &o) {
    release();
    generation_ = std::exchange(o.generation_, 0);
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() noexcept {
  if (generation_ == 0) return;
  std::shared_ptr<FileWriter> writer;
  {
    Installed& in = installed();
    std::lock_guard lock(in.mu);
    if (in.generation == generation_) writer = in.writer;
  }
  generation_ = 0;
  if (writer) writer->stop(kFlushWait);
}

void flush_all() { log::flush(); }

uint64_t dropped_file_lines() {
  Installed& in = installed();
  std::lock_guard lock(in.mu);
  return in.writer ? in.writer->dropped() : 0;
}

void write_console_line(std::ostream& out, const log::Event& ev) {
  std::string line;
  append_text_line(line, ev, wall_now_us(), colour_from_env(std::getenv("NO_COLOR")));
  out << line << std::flush;
}

}  // namespace corvane::logging
