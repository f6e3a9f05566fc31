#include "client/telemetry/session_log.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::session_log {
namespace {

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
  v.fec_line = fec_line(false, 0, 30, 0);
  v.arq_enabled = true;
  v.cb1_ratio = 0.85;
  v.cb3_ratio = 1.0;
  v.retx_budget_per_tick = 20;
  v.input_mode = "file";
  v.input_line = "/media/a.ts (1.5 MB)";
  const auto l = lines_of(header_box(v));
  ASSERT_EQ(l.size(), 25u);
  EXPECT_EQ(l[1], "║  SESSION LOG — ID: 77");
  EXPECT_EQ(l[3], "║  Git: main @ abc1234");
  EXPECT_EQ(l[8], "║  Target bitrate:  4500000 bps (4.50 Mbps)");
  EXPECT_EQ(l[12], "╠══ FEC / ARQ " + [] { std::string s; for (int i = 0; i < 49; ++i) s += "═"; return s; }() + "╣");
  EXPECT_EQ(l[13], "║  FEC:             0% (fixed, block=0)");
  EXPECT_EQ(l[15], "║  ECN:             enabled");
  EXPECT_EQ(l[17], "║  CB1 OWD ratio:   0.85 (threshold: 1700.0 ms)");
  EXPECT_EQ(l[18], "║  CB3 OWD ratio:   1");
  EXPECT_EQ(l[22], "║  Input:           /media/a.ts (1.5 MB)");
  EXPECT_EQ(l[24], "");
  EXPECT_EQ(fec_line(true, 5, 30, 8), "5% (adaptive, max 30%, block=8)");
  // Real numbers: shortest plain decimal, never an exponent.
  const std::pair<double, const char*> reals[] = {
      {0.85, "0.85"}, {1.0, "1"}, {1e-5, "0.00001"}, {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"}, {-INFINITY, "-inf"}};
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
  ASSERT_TRUE(text.starts_with("head\nT=0.")) << text;
  EXPECT_TRUE(text.ends_with("s  [IFACE+] eth0\n"));

  // "logs" exists as a file: no directory, no session log, and the warning says why.
  test::TempDir blocked;
  std::ofstream(blocked.path() / "logs") << "x";
  test::log_capture().start();
  EXPECT_EQ(SessionLog::create(6, blocked.path()), nullptr);
  const auto logged = test::log_capture().stop();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed to create session log dir " + (blocked.path() / "logs").string() + ": "));
  EXPECT_NE(logged[0].find(" (os error "), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace corvane::session_log
