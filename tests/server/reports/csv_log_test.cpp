// The per-session CSV logs, end to end through the engine, in a temporary directory.
#include "server/reports/csv_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/engine/receiver.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/receiver_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using test::FakePath;
using test::make_packet;
using transport::PacketType;

// Start time of the sessions in microseconds. The congestion row expects it as a literal, 20200000
// for 200 ms later, so a new value here needs a new text there.
constexpr uint64_t kT0 = 20'000'000;

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::istringstream in(test::read_file(p));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Python's csv module reads the file: every row has the header's columns and every column
// but `mac` is a plain number. Prints the number of data rows.
std::string python_csv_rows(const std::filesystem::path& p) {
  const std::string script =
      "import csv, sys\n"
      "with open(sys.argv[1], newline='') as f:\n"
      "    rows = list(csv.reader(f))\n"
      "head = rows[0]\n"
      "for r in rows[1:]:\n"
      "    assert len(r) == len(head), r\n"
      "    for name, v in zip(head, r):\n"
      "        if name != 'mac': float(v)\n"
      "print(len(rows) - 1)\n";
  // A failed assertion or float conversion ends the script with a nonzero status. The error text
  // is then returned in place of the count, so the caller's comparison fails and shows the reason.
  const auto r = test::run_program("/usr/bin/python3", {"-c", script, p.string()});
  return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

// An engine that writes its logs to a given directory. The wall clock is fixed at construction,
// before any handshake, because its seconds become part of the metric log's file name.
struct Engine {
  explicit Engine(const std::string& dir, bool congestion = true) : state(settings(dir, congestion)) {
    state.unix_time_s = [] { return uint64_t{1700000000}; };
  }
  // Static because the constructor calls it to initialise the state, before the object is
  // complete.
  static EngineSettings settings(const std::string& dir, bool congestion) {
    EngineSettings s;
    s.csv_log_dir = dir;
    s.congestion_csv_enabled = congestion;
    return s;
  }
  // Opens a session by feeding the engine an encoded control packet, the same entry point the data
  // packets use, so the logs are opened by the engine's own path.
  void handshake(const FakePath& p, uint64_t session, uint64_t now) {
    handle_datagram(state,
                    p.datagram(transport::encode_packet(
                        make_packet(PacketType::Control, p.sender_id, 0, test::handshake_payload(session)))),
                    now);
  }
  ReceiverState state;
};

TEST(CsvLog, SessionAndCongestionLogsAreWrittenAndClosedWithTheSession) {
  test::TempDir tmp;
  // Neither level exists yet, so the logs can only appear if the missing directories are created.
  const std::string dir = (tmp.path() / "csv" / "deep").string();
  Engine e(dir);
  FakePath a;
  e.handshake(a, 77, kT0);
  // Data with delay samples, then a feedback interval, then two statistics steps.
  for (uint32_t s = 0; s < 5; ++s)
    handle_datagram(e.state,
                    a.datagram(transport::encode_packet(
                        make_packet(PacketType::Data, 1, s, test::chunk_of(s), kT0 + s * 1000 - 20'000))),
                    kT0 + s * 1000);
  // The session began at kT0, so this pass gives the metric row at 200 ms and the next one the row
  // at 300 ms. The congestion log gains a row only here.
  periodic_pass(e.state, kT0 + 200'000);
  periodic_pass(e.state, kT0 + 300'000);
  // Ends the session before the files are read; both log maps are expected to be empty afterwards.
  EXPECT_EQ(flush_all_sessions(e.state), 0u);

  const auto metric = lines_of(std::filesystem::path(dir) / "session_77_1700000000.csv");
  ASSERT_EQ(metric.size(), 3u);
  EXPECT_EQ(metric[0],
            "elapsed_ms,sender_id,mac,owd_ms,throughput_bps,error_rate_pct,fec_rx_total,fec_used_total,"
            "retransmit_rate_pct,congestion_level,jitter_ms,early_congestion_total,active_congestion_total,jb_window_ms");
  // Each packet is stamped 20,000 microseconds before it arrives, hence a delay of 20.00 ms. As
  // the delay never varies, jitter is 0.00.
  EXPECT_EQ(metric[1], "200,1,02:00:00:00:00:01,20.00,0,0.00,0,0,0.00,0,0.00,0,0,2000");
  // Only the elapsed time of the second row is pinned; its other columns are checked just for
  // being numbers, by the Python reader below.
  EXPECT_EQ(metric[2].substr(0, 4), "300,");
  const auto cong = lines_of(std::filesystem::path(dir) / "congestion-log-77.csv");
  ASSERT_EQ(cong.size(), 2u);
  EXPECT_EQ(cong[0],
            "sender_id,timestamp,congestion_level,congestion_score,recommended_action,avg_latency_us,owd_gradient,"
            "latency_ratio,delivery_rate,spread_us");
  EXPECT_EQ(cong[1], "1,20200000,0,0,1,20000,0.000000,1.000000,1.000000,0");
  EXPECT_EQ(python_csv_rows(std::filesystem::path(dir) / "session_77_1700000000.csv"), "2\n");
  EXPECT_EQ(python_csv_rows(std::filesystem::path(dir) / "congestion-log-77.csv"), "1\n");
  EXPECT_TRUE(e.state.csv.metric.empty());
  EXPECT_TRUE(e.state.csv.congestion.empty());

  // A session of the same id later appends to its congestion log instead of truncating it.
  Engine again(dir);
  // No data follows, so this session adds no row. Two lines then mean that the old row survived
  // and the header was not repeated: truncating would leave one line, a second header would make
  // three.
  again.handshake(a, 77, kT0);
  flush_all_sessions(again.state);
  EXPECT_EQ(lines_of(std::filesystem::path(dir) / "congestion-log-77.csv").size(), 2u);
}

TEST(CsvLog, AnUnusableDirectoryLeavesTheSessionWithoutLogs) {
  test::TempDir tmp;
  const auto blocker = tmp.path() / "file";
  // A regular file stands where a parent directory is needed, so creating the log directory fails
  // whatever rights the test runs with.
  std::ofstream(blocker) << "x";
  Engine e((blocker / "csv").string());
  FakePath a;
  e.handshake(a, 5, kT0);
  // The handshake must succeed even though no log could be opened.
  EXPECT_TRUE(e.state.sessions.contains(5));
  EXPECT_TRUE(e.state.csv.metric.empty());
  EXPECT_TRUE(e.state.csv.congestion.empty());
  // Here the directory is usable and only the congestion log is switched off, which must not
  // affect the metric log.
  Engine no_congestion(tmp.str(), false);
  no_congestion.handshake(a, 6, kT0);
  EXPECT_EQ(no_congestion.state.csv.metric.size(), 1u);
  EXPECT_TRUE(no_congestion.state.csv.congestion.empty());
}

}  // namespace
}  // namespace corvane::receiver
