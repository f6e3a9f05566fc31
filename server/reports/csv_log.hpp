#pragma once
// The per-session CSV logs: the metric log (one row per member path at every statistics
// step) and the congestion log (one row per congestion evaluation). Files are appended to,
// so a restarted server never truncates an earlier run's rows; the header is written when
// the file is new. Write errors are ignored: a log must never stop a session.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/reports/feedback.hpp"

namespace corvane::receiver {

inline constexpr std::string_view kMetricCsvHeader =
    "elapsed_ms,sender_id,mac,owd_ms,throughput_bps,error_rate_pct,fec_rx_total,fec_used_total,"
    "retransmit_rate_pct,congestion_level,jitter_ms,early_congestion_total,active_congestion_total,jb_window_ms\n";
inline constexpr std::string_view kCongestionCsvHeader =
    "sender_id,timestamp,congestion_level,congestion_score,recommended_action,avg_latency_us,owd_gradient,"
    "latency_ratio,delivery_rate,spread_us\n";

class CsvLog {
 public:
  static constexpr size_t kBufferBytes = 8192;

  // Opens (creating, mode 0666 before the umask) `path` for appending behind an 8192-byte
  // buffer; writes `header` when the file is empty. The error names the file and the reason.
  static Result<std::unique_ptr<CsvLog>, std::string> open(const std::string& path, std::string_view header);
  ~CsvLog();
  CsvLog(const CsvLog&) = delete;
  CsvLog& operator=(const CsvLog&) = delete;

  void write(std::string_view line) noexcept;
  void flush() noexcept;

 private:
  explicit CsvLog(std::FILE* f) : f_(f) {}
  std::FILE* f_;
};

// Both CSV logs of every session that has them, by session_id.
struct CsvLogs {
  std::map<uint64_t, std::unique_ptr<CsvLog>> metric;
  std::map<uint64_t, std::unique_ptr<CsvLog>> congestion;

  // Flushes and closes the session's logs, when it has them.
  void close_session(uint64_t session_id);
};

// Creates `dir` with its missing parents (0777 before the umask).
Status<std::string> create_csv_dir(const std::string& dir);
std::string metric_csv_path(std::string_view dir, uint64_t session_id, uint64_t unix_s);
std::string congestion_csv_path(std::string_view dir, uint64_t session_id);

struct MetricRow {
  uint64_t elapsed_ms;
  uint8_t sender_id;
  std::string_view mac;
  double owd_ms;
  uint64_t throughput_bps;
  double error_rate_pct;
  uint64_t fec_rx_total;
  uint64_t fec_used_total;
  double retransmit_rate_pct;
  uint8_t congestion_level;
  double jitter_ms;
  uint64_t early_congestion_total;
  uint64_t active_congestion_total;
  uint64_t jb_window_ms;
};
std::string format_metric_row(const MetricRow& r);
std::string format_congestion_row(uint8_t sender_id, uint64_t now_us, const feedback::CongestionReport& r);

}  // namespace corvane::receiver
