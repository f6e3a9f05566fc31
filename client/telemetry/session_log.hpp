#pragma once
// The session log: one plain-text file per session, "logs/session-<session_id>.log" below
// the working directory. The controller writes a header box when the session starts; the
// dispatch loop and every path's transmit thread append time-stamped lines; the session end
// writes the summary box. A log that cannot be created is no failure: the session runs
// without one.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::session_log {

// The values the header box shows.
struct HeaderValues {
  uint64_t session_id = 0;
  std::string started_utc;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string git_branch;
  std::string git_commit;
  std::string server;       // "1.2.3.4:6000" or "[v6]:6000"
  std::string strategy;     // as configured
  std::string scoring;      // as configured
  uint64_t target_bitrate_bps = 0;
  uint64_t chunk_size = 0;
  uint64_t jitter_buffer_ms = 0;
  uint64_t session_timeout_s = 0;
  std::string fec_line;     // "5% (adaptive, max 30%, block=8)" or "5% (fixed, block=8)"
  bool arq_enabled = false;
  double cb1_ratio = 0.0;
  double cb3_ratio = 0.0;
  uint32_t retx_budget_per_tick = 0;
  std::string input_mode;
  std::string input_line;   // the file and its size in file mode, else the mode again
};

// The values the summary box shows.
struct SummaryValues {
  double duration_s = 0.0;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t retransmits = 0;
  uint64_t fec_packets_sent = 0;
  double avg_rtt_ms = 0.0;
  double avg_loss_ratio = 0.0;
  uint32_t interfaces_used = 0;
  uint64_t server_delivered = 0;
  uint64_t server_duplicates = 0;
  uint64_t server_late = 0;
  double delivery_pct = 0.0;
};

// The header box: 24 lines and an empty one, each ended by a line feed.
std::string header_box(const HeaderValues& v);
// The summary box: an empty line and 12 lines, each ended by a line feed.
std::string summary_box(const SummaryValues& v);
// "{}% (adaptive, max {}%, block={})" or "{}% (fixed, block={})".
std::string fec_line(bool adaptive, uint8_t redundancy_pct, uint8_t max_redundancy_pct, uint16_t block_size);
// A real number in its shortest form that reads back the same, without a trailing ".0".
std::string shortest(double v);

class SessionLog {
 public:
  // Creates "<base>/logs/session-<id>.log" (directories included; an existing file is
  // truncated); the base is the working directory, or "." when it cannot be learned.
  // Failures are logged as WARN and give nothing.
  static std::shared_ptr<SessionLog> create(uint64_t session_id,
                                            const std::optional<std::filesystem::path>& base = std::nullopt);

  // "T={:.3}s  {line}\n", seconds since creation; write errors are dropped.
  void write_line(std::string_view line);
  // The same with the clock reading given (a reading before the start prints 0.000).
  void write_line_at(std::chrono::steady_clock::time_point now, std::string_view line);
  std::chrono::steady_clock::time_point start() const noexcept { return start_; }
  // Text as it is (header and summary boxes), no time prefix; then flushed.
  void write_raw(std::string_view text);

  const std::filesystem::path& path() const noexcept { return path_; }

  SessionLog(std::filesystem::path path, std::FILE* file);  // takes the open file over
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

 private:
  std::filesystem::path path_;
  std::mutex mu_;
  std::FILE* file_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane::session_log
