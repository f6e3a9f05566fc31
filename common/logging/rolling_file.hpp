#pragma once
// The daily log file "<program>.<YYYY-MM-DD>.log" (UTC date) in the log directory. Only the
// background writer thread touches it; time is an argument (microseconds since the Unix
// epoch), so rotation is tested without a real midnight.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/logging/retention.hpp"
#include "common/result.hpp"

namespace corvane::logging {

// "corvane-server.2026-08-09.log" for any time of 9 August 2026, UTC.
std::string log_file_name(std::string_view prefix, int64_t unix_us);

struct RollingFileOptions {
  std::string dir;         // relative to the working directory when relative
  std::string prefix;      // the program's name
  uint64_t max_files = 7;  // 0: no limit
};

class RollingFile {
 public:
  // Prunes old files (when there is a limit), then opens the file of the UTC date of
  // `now_unix_us` for appending, created rw-rw-rw- less the umask. When that fails it creates
  // the directory with its missing parents and tries once more. The error is "failed to
  // create log directory: {}" or "failed to create initial log file: {}" with the system's
  // error text.
  static Result<RollingFile, std::string> open(RollingFileOptions opts, int64_t now_unix_us, ReportFn report);

  RollingFile(RollingFile&& o) noexcept;
  RollingFile& operator=(RollingFile&& o) noexcept;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;
  ~RollingFile();

  // Appends whole lines. From the first write at or after the next UTC midnight on, the
  // lines go to the new day's file (old files pruned first); when that file cannot be opened
  // the writer reports "Couldn't create writer for logs: {}" and stays on the current file
  // until the following midnight. A failed write loses the data without a report.
  void write(std::string_view data, int64_t now_unix_us);

  const std::string& path() const noexcept { return path_; }

 private:
  RollingFile(RollingFileOptions opts, ReportFn report) : opts_(std::move(opts)), report_(std::move(report)) {}
  void roll_over(int64_t now_unix_us);

  RollingFileOptions opts_;
  ReportFn report_;
  int fd_ = -1;
  std::string path_;
  int64_t next_rollover_us_ = 0;
};

}  // namespace corvane::logging
