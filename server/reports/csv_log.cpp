#include "server/reports/csv_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace corvane::receiver {

Result<std::unique_ptr<CsvLog>, std::string> CsvLog::open(const std::string& path, std::string_view header) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fmt::format("cannot open {}: {}", path, std::strerror(errno));
  struct stat st{};
  const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    const int e = errno;
    ::close(fd);
    return fmt::format("cannot open {}: {}", path, std::strerror(e));
  }
  std::setvbuf(f, nullptr, _IOFBF, kBufferBytes);
  auto log = std::unique_ptr<CsvLog>(new CsvLog(f));
  if (empty) log->write(header);
  return log;
}

CsvLog::~CsvLog() { std::fclose(f_); }

void CsvLog::write(std::string_view line) noexcept { (void)std::fwrite(line.data(), 1, line.size(), f_); }

void CsvLog::flush() noexcept {
  (void)std::fflush(f_);
  std::clearerr(f_);
}

void CsvLogs::close_session(uint64_t session_id) {
  metric.erase(session_id);  // closing flushes the buffered rows
  congestion.erase(session_id);
}

Status<std::string> create_csv_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fmt::format("cannot create {}: {}", dir, ec.message());
  return Ok{};
}

std::string metric_csv_path(std::string_view dir, uint64_t session_id, uint64_t unix_s) {
  return fmt::format("{}/session_{}_{}.csv", dir, session_id, unix_s);
}

std::string congestion_csv_path(std::string_view dir, uint64_t session_id) {
  return fmt::format("{}/congestion-log-{}.csv", dir, session_id);
}

std::string format_metric_row(const MetricRow& r) {
  return fmt::format("{},{},{},{:.2f},{},{:.2f},{},{},{:.2f},{},{:.2f},{},{},{}\n", r.elapsed_ms, r.sender_id, r.mac,
                     r.owd_ms, r.throughput_bps, r.error_rate_pct, r.fec_rx_total, r.fec_used_total,
                     r.retransmit_rate_pct, r.congestion_level, r.jitter_ms, r.early_congestion_total,
                     r.active_congestion_total, r.jb_window_ms);
}

std::string format_congestion_row(uint8_t sender_id, uint64_t now_us, const feedback::CongestionReport& r) {
  return fmt::format("{},{},{},{},{},{},{:.6f},{:.6f},{:.6f},{}\n", sender_id, now_us, r.congestion_level,
                     r.congestion_score, r.recommended_action, r.avg_latency_us, r.owd_gradient, r.latency_ratio,
                     r.delivery_rate, r.spread_us);
}

}  // namespace corvane::receiver
