// The daily log file: names and rotation by UTC date, creation, retention and the errors
// and reports of each step. Time is injected; the files are real.
#include "common/logging/rolling_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace corvane::logging {
namespace CORVANE_TEST_FILE_ID {

namespace fs = std::filesystem;
using namespace std::chrono;

// The offset may reach or pass 24 h and then carries into the next date: December 31 plus 24h is
// midnight on January 1 of the next year.
int64_t unix_us(year_month_day d, microseconds since_midnight = {}) {
  return duration_cast<microseconds>(sys_days{d}.time_since_epoch()).count() + since_midnight.count();
}

// Lists directories as well as files, by bare name; the set makes the comparison independent of
// listing order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Collects the report lines a RollingFile emits. The function from fn() keeps a pointer to this
// object, so it must stay in place and outlive the file that uses it.
struct Reports {
  std::vector<std::string> lines;
  ReportFn fn() {
    return [this](std::string_view s) { lines.emplace_back(s); };
  }
};

// A failed open throws, which fails the calling test with the error text; the ASSERT macros cannot
// be used in a function that returns a value. A max_files of 0 means no limit.
RollingFile open_ok(const std::string& dir, uint64_t max_files, int64_t now, Reports& reports) {
  auto f = RollingFile::open({dir, "corvane-server", max_files}, now, reports.fn());
  if (!f.ok()) throw std::runtime_error(f.error());
  return std::move(f).value();
}

// The fixed text lets a later read tell whether a file was appended to or replaced. Touching an
// existing file truncates it first.
void touch(const fs::path& p) { std::ofstream(p) << "old\n"; }

TEST(LoggingFile, NameIsProgramAndUtcDate) {
  EXPECT_EQ(log_file_name("corvane-client", unix_us(2026y / August / 9)), "corvane-client.2026-08-09.log");
  // The last microsecond of a day still belongs to that day; one more, as in the next check, moves
  // the name on.
  EXPECT_EQ(log_file_name("corvane-server", unix_us(2026y / August / 9, 24h - 1us)), "corvane-server.2026-08-09.log");
  EXPECT_EQ(log_file_name("corvane-server", unix_us(2026y / December / 31, 24h)), "corvane-server.2027-01-01.log");
}

TEST(LoggingFile, RotatesAtUtcMidnightOnTheFirstWriteAfterIt) {
  test::TempDir tmp;
  Reports reports;
  const std::string dir = (tmp.path() / "a" / "b").string();  // missing, with a missing parent
  // Opened one microsecond before midnight, so the next distinct timestamp already falls on a new
  // day.
  RollingFile f = open_ok(dir, 0, unix_us(2026y / August / 9, 24h - 1us), reports);
  EXPECT_EQ(f.path(), dir + "/corvane-server.2026-08-09.log");
  // The time passed with each write chooses the file, not the time at which it was opened.
  f.write("last of the 9th\n", unix_us(2026y / August / 9, 24h - 1us));
  // A line that waited in the queue across midnight goes to the new day's file.
  f.write("queued at 23:59, written at 00:00\n", unix_us(2026y / August / 10));
  f.write("noon\n", unix_us(2026y / August / 10, 12h));
  EXPECT_EQ(f.path(), dir + "/corvane-server.2026-08-10.log");
  EXPECT_EQ(test::read_file(dir + "/corvane-server.2026-08-09.log"), "last of the 9th\n");
  EXPECT_EQ(test::read_file(dir + "/corvane-server.2026-08-10.log"), "queued at 23:59, written at 00:00\nnoon\n");
  EXPECT_TRUE(reports.lines.empty());
}

TEST(LoggingFile, StartingAgainOnTheSameDayAppends) {
  test::TempDir tmp;
  Reports reports;
  const int64_t morning = unix_us(2026y / August / 9, 8h), evening = unix_us(2026y / August / 9, 20h);
  // Each RollingFile is a temporary that ends with its statement, so the first run has closed the
  // file before the second opens it.
  open_ok(tmp.str(), 7, morning, reports).write("first run\n", morning);
  open_ok(tmp.str(), 7, evening, reports).write("second run\n", evening);
  EXPECT_EQ(test::read_file(tmp.path() / "corvane-server.2026-08-09.log"), "first run\nsecond run\n");
  EXPECT_TRUE(reports.lines.empty());
}

TEST(LoggingFile, PruneChoosesTheOldestByCreationTime) {
  struct Case {
    const char* what;
    std::vector<LogFileEntry> files;
    uint64_t max_files;
    std::vector<std::string> doomed;
  };
  // The limit includes the file about to be opened, so max_files - 1 others stay. With five files
  // and a limit of 3, two stay (d and e) and a, b and c go. The doomed names are compared in
  // order, oldest first: creation times 30, 20 and 10 with a limit of 2 keep x.01 and list x.03
  // before x.02.
  const Case cases[] = {
      {"keeps max-1 besides the new file", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}, 3, {"a", "b", "c"}},
      {"creation time, not name, gives the age", {{"x.01", 30}, {"x.02", 20}, {"x.03", 10}}, 2, {"x.03", "x.02"}},
      {"equal creation times fall back to the name", {{"x.02", 7}, {"x.01", 7}, {"x.03", 7}}, 2, {"x.01", "x.02"}},
      {"under the limit", {{"a", 1}}, 3, {}},
      {"no limit", {{"a", 1}, {"b", 2}, {"c", 3}}, 0, {}},
      // The file about to be appended to is never deleted, even when it is the oldest.
      {"current file kept", {{"today", 1}, {"b", 2}, {"c", 3}}, 1, {"b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(files_to_prune(c.files, c.max_files, "today"), c.doomed) << c.what;
}

TEST(LoggingFile, RetentionOnDisk) {
  struct Case {
    uint64_t max_files;
    bool today_exists;
    size_t old_files_left;  // of the five earlier days, the newest ones
  };
  // The files left include today's: a limit of 3 leaves two old ones, a limit of 1 none, and a
  // limit of 7 is not reached by 5 + 1 = 6. For a limit of 1 the outcome is the same whether or
  // not today's file already exists.
  for (const Case c : {Case{3, false, 2}, Case{0, false, 5}, Case{1, false, 0}, Case{1, true, 0}, Case{7, false, 5}}) {
    SCOPED_TRACE(testing::Message() << "max_log_files " << c.max_files << (c.today_exists ? ", today exists" : ""));
    test::TempDir tmp;
    Reports reports;
    std::vector<std::string> old;
    // Created in date order. Should creation times tie, the fallback to the name gives the same
    // order, because the ISO dates in the names sort by day.
    for (int d = 1; d <= 5; ++d) {
      old.push_back(log_file_name("corvane-server", unix_us(2026y / August / d)));
      touch(tmp.path() / old.back());
    }
    // Not this program's files, or not regular files: never counted or deleted.
    const std::set<std::string> others = {"corvane-client.2026-08-01.log", "corvane-server.notes.txt",
                                          "corvane-server.dir.log"};
    touch(tmp.path() / "corvane-client.2026-08-01.log");
    touch(tmp.path() / "corvane-server.notes.txt");
    // This name has the right prefix and suffix, so what spares it is being a directory.
    fs::create_directory(tmp.path() / "corvane-server.dir.log");
    const int64_t now = unix_us(2026y / August / 9, 10h);
    const std::string today = log_file_name("corvane-server", now);
    if (c.today_exists) touch(tmp.path() / today);

    open_ok(tmp.str(), c.max_files, now, reports).write("new\n", now);

    std::set<std::string> want = others;
    want.insert(today);
    // The names in old run from oldest to newest, so the tail holds the survivors: for 2 these are
    // August 4 and 5.
    want.insert(old.end() - c.old_files_left, old.end());
    EXPECT_EQ(names_in(tmp.path()), want);
    // An existing file for today keeps its text and the new line follows it.
    EXPECT_EQ(test::read_file(tmp.path() / today), c.today_exists ? "old\nnew\n" : "new\n");
    EXPECT_TRUE(reports.lines.empty());
  }
}

TEST(LoggingFile, RetentionAppliesAtEveryRotation) {
  test::TempDir tmp;
  Reports reports;
  RollingFile f = open_ok(tmp.str(), 2, unix_us(2026y / August / 1), reports);
  // The first write falls on the day the file was opened; the other three each rotate. With a
  // limit of 2, each rotation leaves the new file and the one before it, so August 3 and 4 remain
  // at the end.
  for (int d = 1; d <= 4; ++d) f.write("line\n", unix_us(2026y / August / d, 1h));
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"corvane-server.2026-08-03.log", "corvane-server.2026-08-04.log"}));
}

TEST(LoggingFile, OpenErrorsNameTheStep) {
  test::TempDir tmp;
  const int64_t now = unix_us(2026y / August / 9);
  touch(tmp.path() / "plain-file");
  // The directory d exists, so creating the log directory succeeds and the failure comes from the
  // later step of opening the file.
  fs::create_directories(tmp.path() / "d" / log_file_name("corvane-server", now));  // the day's name taken by a directory
  const std::pair<fs::path, const char*> cases[] = {
      {tmp.path() / "plain-file", "failed to create log directory: Not a directory (os error 20)"},
      {tmp.path() / "plain-file" / "sub", "failed to create log directory: Not a directory (os error 20)"},
      {tmp.path() / "d", "failed to create initial log file: Is a directory (os error 21)"},
  };
  // A failed open comes back as an error value whose text names the step, followed by the system
  // message and the Linux error number.
  for (const auto& [dir, want] : cases) {
    Reports reports;
    auto f = RollingFile::open({dir.string(), "corvane-server", 0}, now, reports.fn());
    ASSERT_FALSE(f.ok()) << dir;
    EXPECT_EQ(f.error(), want) << dir;
  }
}

TEST(LoggingFile, ReportsGoToTheReportFunction) {
  test::TempDir tmp;
  const int64_t day1 = unix_us(2026y / August / 9), day2 = unix_us(2026y / August / 10);
  {
    // A directory that does not exist yet cannot be listed for pruning: reported, then
    // created. Without a limit nothing is listed, so nothing is reported.
    Reports with_limit, without_limit;
    // open_ok throws on failure, so getting past this line shows that a failed listing is reported
    // but does not stop the open.
    open_ok((tmp.path() / "new1").string(), 7, day1, with_limit);
    open_ok((tmp.path() / "new2").string(), 0, day1, without_limit);
    EXPECT_EQ(with_limit.lines,
              std::vector<std::string>{"Error reading the log directory/files: No such file or directory (os error 2)\n"});
    EXPECT_TRUE(without_limit.lines.empty());
  }
  {
    // The next day's file cannot be opened: reported once, and the lines stay in today's file.
    Reports reports;
    RollingFile f = open_ok(tmp.str(), 0, day1, reports);
    // A directory under the next day's name makes the rotation fail with the same system error as
    // in the open test.
    fs::create_directory(tmp.path() / log_file_name("corvane-server", day2));
    f.write("a\n", day2);
    // A second write on the failed day, one microsecond later, must add no second report.
    f.write("b\n", day2 + 1);
    EXPECT_EQ(reports.lines, std::vector<std::string>{"Couldn't create writer for logs: Is a directory (os error 21)\n"});
    EXPECT_EQ(test::read_file(tmp.path() / log_file_name("corvane-server", day1)), "a\nb\n");
  }
}

}  // namespace
}  // namespace corvane::logging
