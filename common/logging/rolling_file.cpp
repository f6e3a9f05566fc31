#include "common/logging/rolling_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace corvane::logging {
namespace {

constexpr int64_t kDayUs = 86'400'000'000;

int64_t day_of(int64_t unix_us) {
  // Floor division: a time before the epoch still belongs to the day that contains it.
  return unix_us >= 0 ? unix_us / kDayUs : -((-unix_us + kDayUs - 1) / kDayUs);
}

int open_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::string log_file_name(std::string_view prefix, int64_t unix_us) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day_of(unix_us)}}};
  return fmt::format("{}.{:04}-{:02}-{:02}.log", prefix, int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

Result<RollingFile, std::string> RollingFile::open(RollingFileOptions opts, int64_t now_unix_us, ReportFn report) {
  RollingFile f(std::move(opts), std::move(report));
  const std::string name = log_file_name(f.opts_.prefix, now_unix_us);
  f.path_ = (std::filesystem::path(f.opts_.dir) / name).string();
  prune_log_files(f.opts_.dir, f.opts_.prefix, f.opts_.max_files, name, f.report_);
  f.fd_ = open_append(f.path_);
  if (f.fd_ < 0) {
    std::error_code ec;
    std::filesystem::create_directories(f.opts_.dir, ec);
    if (ec) return Err{fmt::format("failed to create log directory: {}", os_error_text(ec.value()))};
    f.fd_ = open_append(f.path_);
    if (f.fd_ < 0) return Err{fmt::format("failed to create initial log file: {}", os_error_text(errno))};
  }
  f.next_rollover_us_ = (day_of(now_unix_us) + 1) * kDayUs;
  return f;
}

RollingFile::RollingFile(RollingFile&& o) noexcept
    : opts_(std::move(o.opts_)),
      report_(std::move(o.report_)),
      fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      next_rollover_us_(o.next_rollover_us_) {}

RollingFile& RollingFile::operator=(RollingFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    opts_ = std::move(o.opts_);
    report_ = std::move(o.report_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    next_rollover_us_ = o.next_rollover_us_;
  }
  return *this;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RollingFile::roll_over(int64_t now_unix_us) {
  next_rollover_us_ = (day_of(now_unix_us) + 1) * kDayUs;
  const std::string name = log_file_name(opts_.prefix, now_unix_us);
  prune_log_files(opts_.dir, opts_.prefix, opts_.max_files, name, report_);
  const std::string path = (std::filesystem::path(opts_.dir) / name).string();
  const int fd = open_append(path);
  if (fd < 0) {
    report_(fmt::format("Couldn't create writer for logs: {}\n", os_error_text(errno)));
    return;
  }
  ::close(fd_);
  fd_ = fd;
  path_ = path;
}

void RollingFile::write(std::string_view data, int64_t now_unix_us) {
  if (now_unix_us >= next_rollover_us_) roll_over(now_unix_us);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

}  // namespace corvane::logging
