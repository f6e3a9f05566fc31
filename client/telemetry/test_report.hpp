#pragma once
// The test report: at the end of every session the client prints a report of the run,
// compares it with the last stored run of the same strategy and appends it to the JSON array
// in "test_reports.json" in the working directory. Also the two helpers that stamp the report
// and the session log's header: the UTC time and the git revision of the working directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test_report {

// The session constants a report needs.
struct ReportContext {
  std::string server;        // "1.2.3.4:6000"
  std::string strategy;      // as configured
  uint64_t input_file_size = 0;  // file mode: bytes of the input file; 0 otherwise or unreadable
  uint64_t target_bitrate_bps = 0;
  uint64_t jitter_buffer_ms = 0;
  uint64_t chunk_size = 0;
  bool fec_enabled = true;
  bool arq_enabled = true;
  uint8_t fec_redundancy_pct = 0;
};

// The session's totals over every path it had.
struct SessionTotals {
  uint64_t session_id = 0;
  double duration_secs = 0.0;
  uint64_t total_packets_sent = 0;
  uint64_t total_bytes_sent = 0;
  uint64_t total_retransmits = 0;
  uint64_t total_fec_packets_sent = 0;
  double avg_rtt_ms = 0.0;
  double avg_loss_ratio = 0.0;
  uint64_t server_unique_delivered = 0;
  uint64_t server_total_duplicates = 0;
  uint64_t server_late_packets = 0;
  uint64_t interleaver_force_flushes_total = 0;
  uint64_t interleaver_emitted_total = 0;
  double interleaver_p99_hol_recovery_ms = 0.0;
  uint64_t total_send_err_fatal = 0;
  uint64_t total_send_err_wouldblock = 0;
  uint64_t total_local_nacks_fired = 0;
  uint32_t interfaces_used = 0;
  uint32_t interleaver_max_blocks_buffered = 0;
  uint8_t interleaver_max_depth = 0;
  bool interleaver_engaged_any = false;
  bool interleaver_clamp_applied_any = false;
  uint64_t expected_packets = 0;  // chunks the session took in (file mode: from the file size)
};

// One run as the report file keeps it; members in the file's key order.
struct TestReport {
  std::string timestamp;
  std::string session_id;
  std::string server_addr;
  std::string strategy;
  uint64_t file_size_bytes = 0;
  uint64_t target_bitrate_bps = 0;
  uint64_t jitter_buffer_ms = 0;
  uint64_t mtu = 0;
  bool fec_enabled = false;
  bool arq_enabled = false;
  uint8_t fec_redundancy_pct = 0;
  double duration_secs = 0.0;
  uint64_t total_packets_sent = 0;
  uint64_t total_bytes_sent = 0;
  uint64_t total_retransmits = 0;
  uint64_t total_fec_packets_sent = 0;
  uint64_t effective_bitrate_bps = 0;
  double avg_rtt_ms = 0.0;
  double avg_loss_ratio = 0.0;
  uint32_t interfaces_used = 0;
  uint64_t server_unique_delivered = 0;
  uint64_t server_total_duplicates = 0;
  uint64_t server_late_packets = 0;
  bool interleaver_engaged_any = false;
  uint8_t interleaver_max_depth = 0;
  bool interleaver_clamp_applied_any = false;
  uint64_t interleaver_force_flushes_total = 0;
  uint64_t interleaver_emitted_total = 0;
  uint32_t interleaver_max_blocks_buffered = 0;
  double interleaver_p99_hol_recovery_ms = 0.0;
  uint64_t total_send_err_fatal = 0;
  uint64_t total_send_err_wouldblock = 0;
  uint64_t total_local_nacks_fired = 0;
  std::string git_branch;
  std::string git_commit;
  std::vector<std::string> observations;
};

inline constexpr const char* kReportFileName = "test_reports.json";

// The current UTC time, "YYYY-MM-DDTHH:MM:SSZ"; a clock before 1970 reads as 1970-01-01.
std::string utc_timestamp();
// The same text for a number of whole seconds since 1970-01-01T00:00:00Z.
std::string utc_text(uint64_t unix_secs);
// The same text for a wall-clock reading; one before 1970 counts as 1970-01-01T00:00:00Z.
std::string utc_text(std::chrono::system_clock::time_point t);
struct CivilDate {
  uint64_t year;
  unsigned month, day;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
// The proleptic Gregorian date of a day counted from 1970-01-01 (day 0).
CivilDate civil_from_days(uint64_t days);

// The working directory's branch and short commit from `git` found through PATH; a text is
// empty when git cannot be started or prints nothing (or no UTF-8) on its standard output.
std::pair<std::string, std::string> git_info();

// The bit rate over the run: bytes × 8 / seconds, truncated; 0 for a run without duration.
uint64_t effective_bitrate(uint64_t bytes, double duration_secs);

// The earlier reports of a report file's text; nothing when it is no array of reports.
std::optional<std::vector<TestReport>> parse_reports(const std::string& text);
// The whole file's text: the array pretty-printed, two spaces per level, no final newline.
std::string serialize_reports(const std::vector<TestReport>& reports);
// The server's unique deliveries as a percentage of the packets expected; 0 when none were.
double delivery_pct(const SessionTotals& t) noexcept;
// The observations on `current` given the earlier reports and the session's delivery figure
// (delivery_pct): no retransmits means no loss only when everything arrived.
std::vector<std::string> observations(const TestReport& current, const std::vector<TestReport>& earlier,
                                      double delivery_pct);
// The console report's lines, one log event each.
std::vector<std::string> console_lines(const TestReport& r);
// The report of this run (timestamp and git fields as given, observations not yet made).
TestReport build_report(const ReportContext& ctx, const SessionTotals& totals, std::string timestamp,
                        std::pair<std::string, std::string> git);

// Where and how the report is written; tests choose the directory and the revision (so
// that they start no git) and can stop the process between writing the new file and
// putting it in place.
struct WriteOptions {
  std::filesystem::path dir = ".";
  std::function<std::pair<std::string, std::string>()> git = git_info;
  std::function<void()> before_rename;
};

// Builds, prints and appends the report. The file is replaced atomically (a temporary file,
// synced, then renamed over it), so a crash at any point leaves either the old or the new
// list. An existing file that cannot be read or parsed is kept under another name before
// the new list takes its place. Logs its own failures; never fails the caller.
void write_test_report(const ReportContext& ctx, const SessionTotals& totals);
void write_test_report(const ReportContext& ctx, const SessionTotals& totals, const WriteOptions& options);

}  // namespace corvane::test_report
