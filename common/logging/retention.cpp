#include "common/logging/retention.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace corvane::logging {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::vector<std::string> files_to_prune(std::vector<LogFileEntry> files, uint64_t max_files,
                                        std::string_view current) {
  std::vector<std::string> doomed;
  if (max_files == 0) return doomed;
  std::erase_if(files, [&](const LogFileEntry& f) { return f.name == current; });
  const uint64_t keep_others = max_files - 1;
  if (files.size() <= keep_others) return doomed;
  std::sort(files.begin(), files.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
    return a.created_ns != b.created_ns ? a.created_ns < b.created_ns : a.name < b.name;
  });
  for (size_t i = 0; i < files.size() - keep_others; ++i) doomed.push_back(std::move(files[i].name));
  return doomed;
}

std::vector<LogFileEntry> list_log_files(const std::string& dir, std::string_view prefix, const ReportFn& report) {
  std::vector<LogFileEntry> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    report(fmt::format("Error reading the log directory/files: {}\n", os_error_text(errno)));
    return files;
  }
  const int dfd = ::dirfd(d);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) report(fmt::format("Error reading the log directory/files: {}\n", os_error_text(errno)));
      break;
    }
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with("log")) continue;
    struct statx st {};
    if (::statx(dfd, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME, &st) != 0) continue;
    if (!S_ISREG(st.stx_mode) || (st.stx_mask & STATX_BTIME) == 0) continue;
    files.push_back({std::string(name), int64_t(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec});
  }
  ::closedir(d);
  return files;
}

void prune_log_files(const std::string& dir, std::string_view prefix, uint64_t max_files, std::string_view current,
                     const ReportFn& report) {
  if (max_files == 0) return;
  for (const auto& name : files_to_prune(list_log_files(dir, prefix, report), max_files, current)) {
    const std::string path = (std::filesystem::path(dir) / name).string();
    if (::unlink(path.c_str()) != 0)
      report(fmt::format("Failed to remove old log file {}: {}\n", path, os_error_text(errno)));
  }
}

}  // namespace corvane::logging
