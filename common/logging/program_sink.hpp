#pragma once
// The output that init_logging installs: every event that passes the filter is written as
// one line to the console (standard output) on the emitting thread, and, with a log
// directory, handed as a text line without colour to the background file writer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/log.hpp"
#include "common/logging/file_writer.hpp"
#include "common/logging/retention.hpp"

namespace corvane::logging {

struct ProgramSinkOptions {
  bool json = false;    // JSON lines on the console instead of text lines
  bool colour = false;  // ANSI colour on text console lines (never on JSON or file lines)
  int console_fd = 1;
  std::shared_ptr<FileWriter> file;  // null: console only
  std::function<int64_t()> clock;    // wall-clock microseconds since the Unix epoch
  ReportFn report;                   // failures to write the console (standard error)
};

class ProgramSink final : public log::Sink {
 public:
  explicit ProgramSink(ProgramSinkOptions opts) : opts_(std::move(opts)) {}

  void write(const log::Event& ev) override;
  // Waits, at most kFlushWait, until the file lines queued so far are written.
  void flush() override;

 private:
  ProgramSinkOptions opts_;
  std::mutex console_mu_;  // one whole line per write, never interleaved
};

}  // namespace corvane::logging
