#pragma once
// The test report's side of the session: the two small helpers the session log's header
// uses, and the hand-off at session end. The report itself (its JSON file and comparison)
// is not built in: the hand-off does nothing.

#include <cstdint>
#include <string>
#include <utility>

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

// The current UTC time, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp();
// The working directory's branch and short commit from `git`; empty texts when unknown.
std::pair<std::string, std::string> git_info();

// Hand-off at session end; the report writer is not built in, so nothing is written.
void write_test_report(const ReportContext& ctx, const SessionTotals& totals);

}  // namespace corvane::test_report
