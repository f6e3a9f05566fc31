#pragma once
// Retention of the daily log files: keeps at most `max_files` of a program's files in its
// log directory, deleting the oldest by creation time before a new day's file is opened.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::logging {

// Where the writer's own problems go (standard error in the programs).
using ReportFn = std::function<void(std::string_view line)>;

struct LogFileEntry {
  std::string name;
  int64_t created_ns;  // creation (birth) time
};

// Names to delete, oldest first. `current` is the file about to be written: it is never
// deleted and not counted, so that, with it, at most `max_files` remain (0: no limit).
// Equal creation times are ordered by name, which for dated names is their age.
std::vector<std::string> files_to_prune(std::vector<LogFileEntry> files, uint64_t max_files,
                                        std::string_view current);

// The regular files of `dir` whose names start with `prefix` and end with "log". A file whose
// creation time the file system does not report is left out (and so never deleted). A
// directory that cannot be listed is reported as "Error reading the log directory/files: {}".
std::vector<LogFileEntry> list_log_files(const std::string& dir, std::string_view prefix, const ReportFn& report);

// Lists and deletes as above; a failed deletion is reported as "Failed to remove old log file
// {}: {}" and the others go on.
void prune_log_files(const std::string& dir, std::string_view prefix, uint64_t max_files, std::string_view current,
                     const ReportFn& report);

// "{} (os error {})": the system's description of an error number, then the number.
std::string os_error_text(int err);

}  // namespace corvane::logging
