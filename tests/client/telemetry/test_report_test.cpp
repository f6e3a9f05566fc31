/*
 * Checks how a session's figures become a report, how reports are worded, and how the list on disk
 * survives reruns, damage and a kill. Most report tests feed context() and totals() to
 * build_report, then pass the result to observations, console_lines or serialize_reports; the last
 * two drive write_test_report from the earlier list to the renamed new one. The expected texts are
 * worked out from the numbers in those two helpers, so a change there shifts lines in several
 * tests. The git tests change PATH and the working directory for the whole process and restore
 * them at scope end.
 */
#include "client/telemetry/test_report.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test_report {
namespace CORVANE_TEST_FILE_ID {

TEST(TestReportTime, CivilDatesAndStamps) {
  // Day 0 is 1970-01-01, so January's 31 days and February's 28 put 1 March 1970 on day 59. The
  // century years are the hard cases: 2000 has a 29 February, 2100 has none, so day 47540 is 28
  // February and day 47541 is already 1 March.
  const struct {
    uint64_t days;
    CivilDate date;
  } dates[] = {{0, {1970, 1, 1}},     {59, {1970, 3, 1}},     {11016, {2000, 2, 29}}, {19782, {2024, 2, 29}},
               {20088, {2024, 12, 31}}, {47541, {2100, 3, 1}}, {47540, {2100, 2, 28}}};
  for (const auto& d : dates) EXPECT_EQ(civil_from_days(d.days), d.date) << d.days;

  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  // 86399 is the last second of day 0; one more must carry into the date and reset the time.
  EXPECT_EQ(utc_text(86399), "1970-01-01T23:59:59Z");
  EXPECT_EQ(utc_text(86400), "1970-01-02T00:00:00Z");
  EXPECT_EQ(utc_text(19782ull * 86400 + 12 * 3600), "2024-02-29T12:00:00Z");
  EXPECT_EQ(utc_text(20088ull * 86400 + 86399), "2024-12-31T23:59:59Z");
  // Far in the future the year simply grows past four digits.
  EXPECT_EQ(utc_text(253402300800ull), "10000-01-01T00:00:00Z");

  // The fixed form has 20 characters, and its fields run from year to second, so comparing as text
  // also compares by time. The lower bound relies on the machine's clock being set to 2024 or
  // later.
  const std::string now = utc_timestamp();
  EXPECT_EQ(now.size(), 20u) << now;
  EXPECT_GE(now, std::string("2024"));
}

TEST(TestReportTime, ClockBeforeTheEpochReadsAs1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // A time before the epoch gives a negative count, which must be held at zero and not wrap into a
  // huge unsigned number of seconds.
  EXPECT_EQ(utc_text(epoch - seconds(1)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(epoch - hours(24 * 365 * 30)), "1970-01-01T00:00:00Z");
  // 86399.999 s is cut to whole seconds, not rounded; rounding would give midnight of the next
  // day.
  EXPECT_EQ(utc_text(epoch + milliseconds(86399999)), "1970-01-01T23:59:59Z");
}

// PATH set for one scope.
class ScopedPath {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not stay valid after the change. The null test is needed since a std::string cannot be built
  // from a null pointer; an unset PATH is kept as an empty text.
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Working directory set for one scope. Declare it after the TempDir it enters: locals are
// destroyed in reverse order, so the process has left the directory before the TempDir goes away.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The stream is a temporary, so the file is flushed and closed at the end of its statement. That
// matters because Linux refuses to execute a file still open for writing. A second call with the
// same path replaces the earlier script.
void write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

TEST(TestReportGit, BranchAndCommitFromGitOnThePath) {
  test::TempDir bin;
  // A stand-in git: trailing white space is cut, standard error alone is no answer, and
  // output that is not UTF-8 gives an empty text.
  write_script(bin.path() / "git",
               "case \"$2\" in\n"
               "  --abbrev-ref) printf '  feature/x \\n\\n' ;;\n"
               "  --short) echo 'fatal: not a git repository' >&2; exit 128 ;;\n"
               "esac\n");
  {
    // PATH holds nothing but the script's directory, so a real git cannot answer. The script gets
    // by with shell built-ins for the same reason, and /bin/sh is named by its full path.
    ScopedPath path(bin.str());
    // The two queries are independent: the commit query fails with status 128, yet the branch is
    // still returned. Its leading blanks are cut as well as the trailing ones.
    EXPECT_EQ(git_info(), std::make_pair(std::string("feature/x"), std::string()));
  }
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. This script ignores its arguments, so
  // both queries get the bad output, and the whole text is dropped, not just that byte.
  write_script(bin.path() / "git", "printf 'ab\\377cd\\n'\n");
  {
    ScopedPath path(bin.str());
    EXPECT_EQ(git_info(), std::make_pair(std::string(), std::string()));
  }
  // No git at all.
  test::TempDir empty;
  {
    ScopedPath path(empty.str());
    EXPECT_EQ(git_info(), std::make_pair(std::string(), std::string()));
  }
}

TEST(TestReportGit, RealGitInsideAndOutsideARepository) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git on this machine";
  test::TempDir outside;
  {
    ScopedCwd cwd(outside.path());
    // Git also searches parent directories, so this holds as long as the temporary directory does
    // not itself lie inside a repository.
    EXPECT_EQ(git_info(), std::make_pair(std::string(), std::string()));
  }
  test::TempDir repo;
  // The setup does not lean on the user's git configuration: -b fixes the branch name whatever the
  // configured default is, and the two -c options supply the identity a commit needs.
  // --allow-empty gives a commit without any file to add.
  const std::string setup = "cd '" + repo.str() +
                            "' && git init -q -b trunk . && git -c user.name=t -c user.email=t@t "
                            "commit -q --allow-empty -m x";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  ScopedCwd cwd(repo.path());
  const auto [branch, commit] = git_info();
  EXPECT_EQ(branch, "trunk");
  // Git chooses the length of a short hash, so the test asks for its minimum of 4 and for
  // lower-case hex digits instead of one exact size.
  EXPECT_GE(commit.size(), 4u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
}

ReportContext context() {
  ReportContext c;
  c.server = "10.0.0.5:6000";
  c.strategy = "hybrid";
  c.input_file_size = 11'040'000;
  c.target_bitrate_bps = 4'000'000;
  c.jitter_buffer_ms = 2000;
  c.chunk_size = 1104;
  c.fec_redundancy_pct = 10;
  return c;
}

// The three parameters are the figures the tests vary. The rest fit together: 10000 packets of
// 1104 bytes make 11,040,000 bytes, the file size in context(), and 1000 FEC packets are 10% of
// the data packets.
SessionTotals totals(double duration, uint64_t retransmits, double rtt) {
  SessionTotals t;
  // The largest 64-bit value, which a double cannot hold exactly; the report carries it as text,
  // so no digit is lost.
  t.session_id = 18446744073709551615ull;
  t.duration_secs = duration;
  t.total_packets_sent = 10000;
  t.total_bytes_sent = 11'040'000;
  t.total_retransmits = retransmits;
  t.total_fec_packets_sent = 1000;
  t.avg_rtt_ms = rtt;
  t.avg_loss_ratio = 0.0125;
  t.interfaces_used = 2;
  t.server_unique_delivered = 9000;
  t.interleaver_max_depth = 4;
  t.interleaver_p99_hol_recovery_ms = 12.5;
  return t;
}

TEST(TestReport, ObservationsComparedWithTheLastRunOfTheSameStrategy) {
  TestReport cur = build_report(context(), totals(60, 0, 30.0), "2026-01-02T00:00:00Z", {"main", "abc"});
  EXPECT_EQ(cur.session_id, "18446744073709551615");
  // 11,040,000 bytes * 8 / 60 s = 1,472,000 bps, which is 36.8% of the 4,000,000 bps target.
  EXPECT_EQ(cur.effective_bitrate_bps, 1'472'000u);
  // No earlier run.
  EXPECT_EQ(observations(cur, {}, 100.0),
            (std::vector<std::string>{"Throughput efficiency: 36.8% of target (1.47 Mbps effective vs 4.00 Mbps target)",
                                      "Zero packet loss — no retransmits needed", "First test with strategy 'hybrid'"}));
  // Two earlier runs of the strategy (the later one counts) and one that differs in case.
  TestReport a = cur, b = cur, c = cur;
  a.timestamp = "A";
  // Had this older run been chosen, 60 s against 10 s would read as slower. Against b's 90 s it is
  // 90 / 60 = 1.5x faster, so the text shows which run was compared.
  a.duration_secs = 10;
  b.timestamp = "B";
  b.duration_secs = 90;
  // 42.25 is exact in binary, so printing one decimal meets a true tie and goes to the even digit:
  // 42.2. The delta of -12.25 becomes -12.2 in the same way.
  b.avg_rtt_ms = 42.25;
  b.total_retransmits = 7;
  b.jitter_buffer_ms = 1500;
  c.strategy = "Hybrid";
  c.timestamp = "C";
  EXPECT_EQ(observations(cur, {a, b, c}, 100.0),
            (std::vector<std::string>{
                "Throughput efficiency: 36.8% of target (1.47 Mbps effective vs 4.00 Mbps target)",
                "Zero packet loss — no retransmits needed", "vs previous (B): 1.5x faster (60.0s vs 90.0s)",
                "RTT: 30.0ms (prev 42.2ms, delta -12.2ms)", "Retransmits: 0 (prev 7)",
                "Jitter buffer changed: 1500ms -> 2000ms"}));
  // Durations: similar within 5 %, slower, a zero-length run; retransmits present.
  const struct {
    // 104 s against 100 s is a 4% change and counts as similar. A run of 0 s is treated as 0.001 s
    // in the ratio, hence 5 / 0.001 = 5000.0x and no division by zero.
    double prev, cur;
    const char* text;
  } durations[] = {{100, 104, "vs previous (B): similar duration"},
                   {100, 200, "vs previous (B): 2.0x slower (200.0s vs 100.0s)"},
                   {5, 0, "vs previous (B): 5000.0x faster (0.0s vs 5.0s)"}};
  for (const auto& d : durations) {
    TestReport now = build_report(context(), totals(d.cur, 3, 0.0), "T", {});
    TestReport prev = now;
    prev.timestamp = "B";
    prev.duration_secs = d.prev;
    const auto obs = observations(now, {prev}, 100.0);
    // prev is a copy of now apart from its timestamp and duration, so the RTT, retransmit and
    // jitter buffer comparisons have nothing to report and three lines remain.
    ASSERT_EQ(obs.size(), 3u);
    EXPECT_EQ(obs[1], "Retransmit rate: 0.03% (3 retransmits out of 10000 packets)");
    EXPECT_EQ(obs[2], d.text);
  }
  TestReport zero = build_report(context(), totals(0, 0, 0), "T", {});
  // A zero duration gives a bitrate of 0 instead of a division by zero.
  EXPECT_EQ(zero.effective_bitrate_bps, 0u);
  EXPECT_EQ(observations(zero, {}, 0.0)[0], "Throughput efficiency: 0.0% of target (0.00 Mbps effective vs 4.00 Mbps target)");
  // The quotient is too large even for a double, and converting such a value to an integer is
  // undefined in C++, so the result has to be capped at the largest uint64_t.
  EXPECT_EQ(effective_bitrate(UINT64_MAX, 1e-300), UINT64_MAX);
}

TEST(TestReport, NoLossIsClaimedUnlessEverythingArrived) {
  // Without retransmission (or with nobody asking for it) a session can lose most of its
  // stream and resend nothing: the report must not read as a clean run then.
  SessionTotals t = totals(60, 0, 30.0);
  t.expected_packets = 10000;
  // The 9999 row shows that the choice is made before rounding: 99.99% prints as 100.0% but is
  // still reported as loss. In the last row delivery is 50%, yet the retransmit line is used
  // because something was resent.
  const struct {
    uint64_t delivered, retransmits;
    const char* line;
  } cases[] = {{10000, 0, "Zero packet loss — no retransmits needed"},
               {2950, 0, "Delivery 29.5% — packets were lost, none retransmitted"},
               {9999, 0, "Delivery 100.0% — packets were lost, none retransmitted"},
               {5000, 3, "Retransmit rate: 0.03% (3 retransmits out of 10000 packets)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    t.server_unique_delivered = c.delivered;
    t.total_retransmits = c.retransmits;
    EXPECT_EQ(observations(build_report(context(), t, "T", {}), {}, delivery_pct(t))[1], c.line);
  }
  t.expected_packets = 0;  // nothing expected: no figure, and no claim either
  // With nothing expected, the percentage is 0 and no division takes place.
  EXPECT_EQ(delivery_pct(t), 0.0);
  t.total_retransmits = 0;
  EXPECT_NE(observations(build_report(context(), t, "T", {}), {}, delivery_pct(t))[1],
            "Zero packet loss — no retransmits needed");
}

TEST(TestReport, ConsoleLines) {
  TestReport r = build_report(context(), totals(60, 0, 30.0), "T", {"main", "abc"});
  // Set by hand to fix the line count: 22 lines come before the observations, then these two, then
  // the closing rule, 25 in all. Indexes from 22 on move with the number of observations.
  r.observations = {"one", "two"};
  const auto l = console_lines(r);
  ASSERT_EQ(l.size(), 25u);
  EXPECT_EQ(l[0], "═══ TEST REPORT ═══════════════════════════════════════");
  EXPECT_EQ(l[1], "Session:        session_id=18446744073709551615");
  // MB here means 1024 * 1024 bytes, so 11,040,000 bytes give 10.5. Mbps below is decimal:
  // 4,000,000 bps give 4.00.
  EXPECT_EQ(l[4], "File size:      11040000 bytes (10.5 MB)");
  EXPECT_EQ(l[6], "Target bitrate: 4000000 bps (4.00 Mbps)");
  EXPECT_EQ(l[11], "FEC packets:    1000 (10.0% of data)");
  EXPECT_EQ(l[14], "Avg loss:       0.0125");
  EXPECT_EQ(l[19],
            "Interleaver:    depth=4 engaged_any=false clamp_any=false emitted=0 force_flushes=0 max_blocks=0 "
            "hol_p99=12.50ms");
  EXPECT_EQ(l[21], "Uniq%: 90.0% (9.5 MB / 10.5 MB)");
  EXPECT_EQ(l[22], "  → one");
  EXPECT_EQ(l[24], "══════════════════════════════════════════════════════");
}

TEST(TestReport, FileFormatAndOptionalKeys) {
  TestReport r = build_report(context(), totals(60, 0, 30.0), "T", {"main", "abc"});
  // JSON has no NaN, so this must be written as null; 1e16 below covers the exponent form of a
  // large double.
  r.avg_loss_ratio = std::nan("");
  r.avg_rtt_ms = 1e16;
  r.observations = {"Zero packet loss — no retransmits needed"};
  TestReport empty_obs = r;
  empty_obs.observations.clear();
  const std::string text = serialize_reports({r, empty_obs});
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"timestamp\": \"T\",\n    \"session_id\": \"18446744073709551615\",\n"))
      << text;
  EXPECT_NE(text.find("\n    \"duration_secs\": 60.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"avg_rtt_ms\": 1e+16,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"avg_loss_ratio\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"observations\": [\n      \"Zero packet loss — no retransmits needed\"\n    ]\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n    \"observations\": []\n  }\n]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("]"));
  // What we wrote reads back, a non-finite value included.
  const auto back = parse_reports(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  // NaN is unequal to itself, so it needs isnan. Comparing the rewritten text on the next line
  // covers the remaining written fields, with null standing for the NaN again.
  EXPECT_TRUE(std::isnan((*back)[0].avg_loss_ratio));
  EXPECT_EQ(serialize_reports(*back), text);

  // An entry of an older client, without the optional keys, loads with zeros.
  const char* old_entry = R"([{"timestamp":"X","server_addr":"s","strategy":"hybrid","file_size_bytes":1,
    "target_bitrate_bps":2,"jitter_buffer_ms":3,"mtu":1104,"fec_enabled":true,"arq_enabled":true,
    "fec_redundancy_pct":5,"duration_secs":4,"total_packets_sent":5,"total_bytes_sent":6,"total_retransmits":7,
    "effective_bitrate_bps":8,"avg_rtt_ms":9,"avg_loss_ratio":0.5,"interfaces_used":1,"observations":[]}])";
  const auto old = parse_reports(old_entry);
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)[0].session_id, "");
  EXPECT_EQ((*old)[0].avg_rtt_ms, 9.0);
  EXPECT_EQ((*old)[0].git_branch, "");
  // Unusable: malformed JSON, no array, a required key missing, a wrong type, a u8 too large.
  std::string no_mtu = old_entry;
  // The 11 characters include the trailing comma, so the text stays valid JSON and is refused for
  // the missing key, not for its syntax. The two edits below keep it well formed too.
  no_mtu.replace(no_mtu.find("\"mtu\":1104,"), 11, "");
  std::string bad_type = old_entry;
  bad_type.replace(bad_type.find("\"mtu\":1104"), 10, "\"mtu\":\"1104\"");
  std::string big_pct = old_entry;
  // 300 is above 255, the largest value of a u8; it must be refused, not cut to 44.
  big_pct.replace(big_pct.find("\"fec_redundancy_pct\":5"), 22, "\"fec_redundancy_pct\":300");
  for (const std::string& bad : {std::string("[{"), std::string("{}"), no_mtu, bad_type, big_pct})
    EXPECT_FALSE(parse_reports(bad)) << bad;
}

// An unparsable file gives an empty list here, so callers check the size before they trust the
// entries.
std::vector<TestReport> file_reports(const std::filesystem::path& dir) {
  auto r = parse_reports(test::read_file(dir / kReportFileName));
  return r ? *r : std::vector<TestReport>{};
}

TEST(TestReport, AppendsAcrossRunsAndKeepsAnUnreadableFileAside) {
  test::TempDir dir;
  WriteOptions opt;
  opt.dir = dir.path();
  test::log_capture().start();
  write_test_report(context(), totals(60, 0, 30.0), opt);
  write_test_report(context(), totals(30, 2, 35.0), opt);
  auto logged = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logged, "Test report saved to test_reports.json (1 total entries)"), 1u);
  EXPECT_EQ(test::count_of(logged, "Test report saved to test_reports.json (2 total entries)"), 1u);
  // The first run's timestamp comes from the clock, so it is read back from the file to build the
  // expected line.
  EXPECT_EQ(test::count_of(logged, "  → vs previous (" + file_reports(dir.path())[0].timestamp +
                                       "): 2.0x faster (30.0s vs 60.0s)"),
            1u);
  auto reports = file_reports(dir.path());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].total_retransmits, 2u);
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  // The one file left is the list itself, so the temporary one was renamed over it.
  EXPECT_EQ(files, 1u);

  // An unreadable file is not overwritten: it is kept beside the new list.
  const std::string garbage = "[{\"timestamp\": \"half a file";
  std::ofstream(dir.path() / kReportFileName, std::ios::trunc) << garbage;
  test::log_capture().start();
  write_test_report(context(), totals(60, 0, 30.0), opt);
  logged = test::log_capture().stop();
  // The damaged history counts as no history: the run is a first test, and the new list starts
  // again with one entry.
  EXPECT_EQ(test::count_of(logged, "  → First test with strategy 'hybrid'"), 1u);
  reports = file_reports(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> kept;
  // The end of the kept file's name is not fixed, so it is found by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("test_reports.json.unreadable-")) kept.push_back(test::read_file(e.path()));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], garbage);

  // A directory that cannot be written: the warning, nothing else.
  WriteOptions nowhere;
  // The directory is not created on demand. The failure ends in a log line and not in an
  // exception, which would fail this test.
  nowhere.dir = dir.path() / "missing";
  test::log_capture().start();
  write_test_report(context(), totals(60, 0, 30.0), nowhere);
  logged = test::log_capture().stop();
  EXPECT_EQ(test::count_of(logged, "Failed to write test report: No such file or directory (os error 2)"), 1u)
      << ::testing::PrintToString(logged);
}

TEST(TestReport, KilledBetweenWriteAndRenameKeepsTheEarlierReports) {
  test::TempDir dir;
  WriteOptions opt;
  opt.dir = dir.path();
  write_test_report(context(), totals(60, 0, 30.0), opt);
  write_test_report(context(), totals(61, 0, 30.0), opt);
  const std::string before = test::read_file(dir.path() / kReportFileName);

  // The child works on the same directory as the parent. Its alarm ends it after 30 seconds should
  // it hang, so waitpid returns; the signal would then be SIGALRM and the status check would fail.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    WriteOptions dying = opt;
    // The hook runs once the new list is written but not yet renamed into place. SIGKILL cannot be
    // caught, so no destructor or clean-up code runs, as in a real sudden death.
    dying.before_rename = [] { ::raise(SIGKILL); };
    write_test_report(context(), totals(62, 0, 30.0), dying);
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The earlier list is whole; the next run reads it and appends.
  EXPECT_EQ(test::read_file(dir.path() / kReportFileName), before);
  write_test_report(context(), totals(63, 0, 30.0), opt);
  const auto reports = file_reports(dir.path());
  // The two earlier runs and this one; the killed 62-second run never reached the list.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].duration_secs, 63.0);
}

}  // namespace
}  // namespace corvane::test_report
