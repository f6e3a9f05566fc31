/*
 * Checks the session log from single formatted pieces up to a complete file. Header and summary
 * values are filled in by hand, turned into boxes of text and written raw, while event lines come
 * from formatting functions and get a time prefix from the log. That time counts from the log's
 * start, so the long test passes chosen times to keep its output fixed. A log has to be created
 * first, and creation yields null if the logs directory cannot be made.
 */
#include "client/telemetry/session_log.hpp"

#include "client/controller/summaries.hpp"
#include "client/path/adaptive_fec.hpp"
#include "client/path/congestion.hpp"
#include "client/path/fec_application.hpp"
#include "client/path/time_sync.hpp"
#include "client/telemetry/session_lines.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::session_log {
namespace CORVANE_TEST_FILE_ID {

// Splits text at newlines and drops whatever follows the last one. Empty lines are kept, so
// "a\n\n" gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(SessionLog, HeaderBoxLines) {
  HeaderValues v;
  v.session_id = 77;
  v.started_utc = "2026-12-12T10:00:00Z";
  v.git_branch = "main";
  v.git_commit = "abc1234";
  v.server = "10.0.0.5:6000";
  v.strategy = "Hybrid";
  v.scoring = "new";
  v.target_bitrate_bps = 4'500'000;
  v.chunk_size = 1102;
  v.jitter_buffer_ms = 2000;
  v.session_timeout_s = 15;
  // With the adaptive flag false, the line says fixed and leaves out the maximum of 30.
  v.fec_line = fec_line(false, 0, 30, 0);
  v.arq_enabled = true;
  v.cb1_ratio = 0.85;
  v.cb3_ratio = 1.0;
  v.retx_budget_per_tick = 20;
  v.input_mode = "file";
  v.input_line = "/media/a.ts (1.5 MB)";
  const auto l = lines_of(header_box(v));
  // The box takes 24 lines, and the blank line that separates it from the events is the 25th.
  ASSERT_EQ(l.size(), 25u);
  EXPECT_EQ(l[1], "║  SESSION LOG — ID: 77");
  EXPECT_EQ(l[3], "║  Git: main @ abc1234");
  EXPECT_EQ(l[8], "║  Target bitrate:  4500000 bps (4.50 Mbps)");
  EXPECT_EQ(l[12], "╠══ FEC / ARQ " + [] { std::string s; for (int i = 0; i < 49; ++i) s += "═"; return s; }() + "╣");
  EXPECT_EQ(l[13], "║  FEC:             0% (fixed, block=0)");
  EXPECT_EQ(l[15], "║  ECN:             enabled");
  // The threshold is the ratio times the jitter buffer: 0.85 * 2000 ms = 1700.0 ms.
  EXPECT_EQ(l[17], "║  CB1 OWD ratio:   0.85 (threshold: 1700.0 ms)");
  EXPECT_EQ(l[18], "║  CB3 OWD ratio:   1");
  EXPECT_EQ(l[22], "║  Input:           /media/a.ts (1.5 MB)");
  EXPECT_EQ(l[24], "");
  EXPECT_EQ(fec_line(true, 5, 30, 8), "5% (adaptive, max 30%, block=8)");
  // Real numbers: shortest plain decimal, never an exponent.
  const std::pair<double, const char*> reals[] = {
      {0.85, "0.85"}, {1.0, "1"}, {1e-5, "0.00001"}, {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"}, {-INFINITY, "-inf"}};
  // Inside the loop, v is the number from the table and hides the header values of the same name.
  for (const auto& [v, text] : reals) EXPECT_EQ(shortest(v), text);
}

TEST(SessionLog, LinesCarryTheElapsedTimeAndAFailedCreateIsNoSessionLog) {
  test::TempDir dir;
  auto log = SessionLog::create(5, dir.path());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), dir.path() / "logs" / "session-5.log");
  log->write_raw("head\n");
  log->write_line("[IFACE+] eth0");
  const std::string text = test::read_file(log->path());
  // Only "T=0." is fixed because the real clock is used here; the check needs the write to happen
  // within a second of the log's start.
  ASSERT_TRUE(text.starts_with("head\nT=0.")) << text;
  EXPECT_TRUE(text.ends_with("s  [IFACE+] eth0\n"));

  // "logs" exists as a file: no directory, no session log, and the warning says why.
  test::TempDir blocked;
  // The temporary stream closes at the end of this statement, so the blocking file is in place
  // before the log is created.
  std::ofstream(blocked.path() / "logs") << "x";
  test::log_capture().start();
  EXPECT_EQ(SessionLog::create(6, blocked.path()), nullptr);
  const auto logged = test::log_capture().stop();
  // Capture starts just before the failing call, so exactly one message means the failure is
  // reported once.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed to create session log dir " + (blocked.path() / "logs").string() + ": "));
  EXPECT_NE(logged[0].find(" (os error "), std::string::npos) << logged[0];
}

// A whole session's log as a person reads it: the header, one line of every form the
// dispatch and path threads write, and the summary box, byte for byte.
TEST(SessionLog, ScriptedSessionFileByteForByte) {
  test::TempDir dir;
  auto log = SessionLog::create(424242, dir.path());
  ASSERT_TRUE(log);
  HeaderValues h;
  h.session_id = 424242;
  h.started_utc = "2024-02-29T12:00:00Z";
  h.git_branch = "main";
  h.git_commit = "abc1234";
  h.server = "[fd00::5]:6000";
  h.strategy = "Hybrid";
  h.scoring = "new";
  h.target_bitrate_bps = 1'500'000;
  h.chunk_size = 1104;
  h.jitter_buffer_ms = 1000;
  h.session_timeout_s = 15;
  h.fec_line = fec_line(true, 0, 30, 0);
  h.arq_enabled = true;
  h.cb1_ratio = 0.85;
  h.cb3_ratio = 0.9;
  h.retx_budget_per_tick = 20;
  h.input_mode = "file";
  h.input_line = "/media/in.ts (0.0 MB)";
  log->write_raw(header_box(h));

  using namespace std::chrono;
  // Writes a line as if it happened s seconds after the log started, so the expected text does not
  // depend on how fast the test runs.
  const auto at = [&](double s, const std::string& line) {
    log->write_line_at(log->start() + duration_cast<steady_clock::duration>(duration<double>(s)), line);
  };
  at(0.0, iface_added("eth0", 1, "02:00:00:00:00:01", "Ethernet", "Full", 0.0));
  at(0.25, iface_added("LTE \"A\"", 2, "02:00:00:00:00:02", "Cellular4G", "Adaptive", 12.5));
  at(0.5, duplicate_mac("02:00:00:00:00:09", {{"eth1", "mac:02:00:00:00:00:09"}, {"eth2", "mac:02:00:00:00:00:09"}}));
  // Microseconds are shown as milliseconds with one decimal, so 12345 gives 12.3ms and -2050 gives
  // -2.0ms. The pair 4/5 is samples over rounds sent.
  at(1.5, sender::time_sync_session_log_line("eth0", {.best_rtt_us = 12'345, .offset_us = -2'050, .samples = 4, .rounds_sent = 5}));
  // A new tracker is taken to be in Steady at the given rate, so a first check with Reduce already
  // yields a line. If no line came back, "none" would land in the file and fail the comparison.
  at(2.0, congestion::CcLineTracker(1'500'000).check("eth0", congestion::CcState::Reduce, 999).value_or("none"));
  at(2.001, sender::fec_session_log_line("wwan0", sender::RedundancyChange{10, 25}));
  // The loss is shown with three decimals, so 0.0125 appears as 0.013.
  at(3.0, path_state_change("eth0", "Active", "PotentiallyFailed", 45.04, 0.0125, 0.0));
  at(3.5, probe_sent("wwan0", "LTE"));
  at(4.0, liveness_fatal_errors("eth0", 3));
  at(4.0, liveness_server_silent("LTE"));
  // Shares are taken from the sum of the counts: 600 of 1000 is 60.0%.
  at(5.0, summaries::format_balance(std::vector<summaries::BalanceItem>{{"eth0", 600, "F"}, {"wlan0", 400, "A"}}, true)
              .session_line);
  at(6.0, carrier_down_ignored("eth0"));
  at(7.0, iface_removed("LTE", RemovalCause::HandshakeTimeout));
  at(7.0, iface_backoff_armed("LTE", 2, 60));
  at(8.0, iface_backoff_active("LTE", 59));
  at(9.0, iface_removed("eth1", RemovalCause::FeedbackTimeout));
  at(9.5, iface_removed("eth2", RemovalCause::RemovedOrDisconnected));
  at(10.0, iface_quic_retry_succeeded("LTE"));
  at(10.0, iface_backoff_cleared("LTE"));
  // A time before the start is shown as T=0.000s, not as a negative number. The line still comes
  // after the 10.000s ones, because the file keeps the order of the calls and does not sort by
  // time.
  at(-1.0, "early");
  SummaryValues sv;
  sv.duration_s = 10.004;
  sv.packets_sent = 12000;
  // The summary counts a megabyte as 1048576 bytes, so this gives 12.6 MB; dividing by a million
  // would give 13.2.
  sv.bytes_sent = 13'245'000;
  sv.retransmits = 7;
  sv.fec_packets_sent = 1200;
  sv.avg_rtt_ms = 45.04;
  // The summary shows four decimals, 0.0123, one more than the path line above.
  sv.avg_loss_ratio = 0.01234;
  sv.interfaces_used = 3;
  sv.server_delivered = 11990;
  sv.server_duplicates = 4;
  sv.server_late = 1;
  // The percentage is passed in ready made and only rounded for display, here to 99.9%.
  sv.delivery_pct = 99.91666;
  log->write_raw(summary_box(sv));
  // The log is let go before the file is read, so the comparison sees the file as it stands after
  // the session has ended.
  log.reset();

  // Builds one horizontal border. The bar takes several bytes in UTF-8, so it is appended as a
  // string n times; a string constructor that repeats a single char could not do this. The counts
  // 49, 42 and 53 for the titled borders make up for the different title lengths and bring all
  // three to the same width.
  const auto rule = [](const char* l, const char* r, int n) {
    std::string s = l;
    for (int i = 0; i < n; ++i) s += "═";
    return s + r;
  };
  // Neighbouring literals join before any + is applied, so a + is needed only next to a call to
  // rule. Its std::string result also makes the first + valid, as two bare literals cannot be
  // added.
  const std::string want =
      rule("╔", "╗", 60) + "\n"
      "║  SESSION LOG — ID: 424242\n"
      "║  Started: 2024-02-29T12:00:00Z\n"
      "║  Git: main @ abc1234\n" +
      rule("╠", "╣", 60) + "\n"
      "║  Server:          [fd00::5]:6000\n"
      "║  Strategy:        Hybrid\n"
      "║  Scoring:         new\n"
      "║  Target bitrate:  1500000 bps (1.50 Mbps)\n"
      "║  MTU:             1104\n"
      "║  Jitter buffer:   1000 ms\n"
      "║  Session timeout: 15 s\n" +
      rule("╠══ FEC / ARQ ", "╣", 49) + "\n"
      "║  FEC:             0% (adaptive, max 30%, block=0)\n"
      "║  ARQ:             enabled\n"
      "║  ECN:             enabled\n" +
      rule("╠══ Circuit Breakers ", "╣", 42) + "\n"
      "║  CB1 OWD ratio:   0.85 (threshold: 850.0 ms)\n"
      "║  CB3 OWD ratio:   0.9\n"
      "║  Retx budget/tick: 20\n" +
      rule("╠══ Input ", "╣", 53) + "\n"
      "║  Mode:            file\n"
      "║  Input:           /media/in.ts (0.0 MB)\n" +
      rule("╚", "╝", 60) + "\n"
      "\n"
      "T=0.000s  [IFACE+] eth0 sid=1 mac=02:00:00:00:00:01 type=Ethernet tx=Full cost=0.00/GB\n"
      "T=0.250s  [IFACE+] LTE \"A\" sid=2 mac=02:00:00:00:00:02 type=Cellular4G tx=Adaptive cost=12.50/GB\n"
      "T=0.500s  [IFACE!] duplicate MAC 02:00:00:00:00:09: eth1 (mac:02:00:00:00:00:09), eth2 (mac:02:00:00:00:00:09)\n"
      "T=1.500s  [TIMESYNC] eth0 offset=-2.0ms rtt=12.3ms (4/5 samples)\n"
      "T=2.000s  [CC] eth0 Steady-->Reduce  rate=1.5 Mbps-->999 bps\n"
      "T=2.001s  [FEC] wwan0 10%-->25%\n"
      "T=3.000s  [PATH] eth0 Active-->PotentiallyFailed  rtt=45.0ms loss=0.013 owd=0.0ms\n"
      "T=3.500s  [PROBE] sent to wwan0 (LTE)\n"
      "T=4.000s  [LIVENESS] eth0 demoted (fatal send errors: 3 new)\n"
      "T=4.000s  [LIVENESS] LTE demoted (dispatch active, server recv=0)\n"
      "T=5.000s  [DISPATCH] eth0[F]: 600 (60.0%)  wlan0[A]: 400 (40.0%)  total=1000\n"
      "T=6.000s  [CARRIER] eth0 down ignored (sole survivor)\n"
      "T=7.000s  [IFACE-] LTE (handshake timeout)\n"
      "T=7.000s  [IFACE!] LTE handshake backoff armed (#2, 60s)\n"
      "T=8.000s  [IFACE!] LTE handshake backoff active (59s left)\n"
      "T=9.000s  [IFACE-] eth1 (feedback timeout)\n"
      "T=9.500s  [IFACE-] eth2 (removed/disconnected)\n"
      "T=10.000s  [IFACE+] LTE (QUIC retry succeeded)\n"
      "T=10.000s  [IFACE+] LTE handshake backoff cleared\n"
      "T=0.000s  early\n"
      "\n" +
      rule("╔", "╗", 60) + "\n"
      "║  SESSION END SUMMARY\n" +
      rule("╠", "╣", 60) + "\n"
      "║  Duration:        10.00 s\n"
      "║  Packets sent:    12000 (12.6 MB)\n"
      "║  Retransmits:     7\n"
      "║  FEC packets:     1200\n"
      "║  Avg RTT:         45.0 ms  |  Avg loss: 0.0123\n"
      "║  Interfaces used: 3\n"
      "║  Server:          11990 delivered, 4 dups, 1 late\n"
      "║  Delivery:        99.9%\n" +
      rule("╚", "╝", 60) + "\n";
  // The whole file is compared at once, so a changed space, rounding or line order in any of the
  // formatters fails here.
  EXPECT_EQ(test::read_file(dir.path() / "logs" / "session-424242.log"), want);
}

}  // namespace
}  // namespace corvane::session_log
