// init_logging end to end, each case in a forked child so that the process-wide logging
// and the real exit paths are exercised as the programs run them.
#include "common/logging/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/logging/rolling_file.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::logging {
namespace CORVANE_TEST_FILE_ID {

namespace fs = std::filesystem;

// Points descriptor 1 at the file, so it must run in the child and before init_logging. Status 90
// sets a failure here apart from the other exit codes.
void redirect_stdout(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(90);
  ::close(fd);
}

config::LoggingConfig logging_config(std::string level, std::string format, std::string log_dir) {
  config::LoggingConfig cfg;
  cfg.level = std::move(level);
  cfg.format = std::move(format);
  cfg.log_dir = std::move(log_dir);
  return cfg;
}

// Splits at newlines and drops them. A trailing newline adds no empty last line, and empty text
// gives no lines, which the case without directives relies on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The only file of `dir`, which must be today's (UTC) file of `program`.
fs::path todays_file(const fs::path& dir, std::string_view program, int64_t before_us) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) return {};
  // Taken after the child has finished. Midnight UTC may pass during the run, so the file may
  // carry the day of either time.
  const int64_t after_us = wall_us();
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name == log_file_name(program, before_us) || name == log_file_name(program, after_us)) << name;
  return files[0];
}

TEST(LoggingSetup, FileHasTheFilteredTextLinesOfTheUtcDay) {
  struct Case {
    const char* level;
    std::vector<std::string> line_ends;
  };
  // In the first case "d" passes through the controller directive and "w" through the general one,
  // while "i" and "t" are too verbose. In the last, the malformed item discards the good "debug"
  // too, so "d" is missing.
  const Case cases[] = {
      {"warn,corvane_client::controller=debug", {"DEBUG corvane_client::controller: d", " WARN corvane_client: w"}},
      {"", {}},  // no directives: nothing passes
      {"debug,corvane_client=loud", {" INFO corvane_client: i", " WARN corvane_client: w"}},  // falls back to info
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    test::TempDir tmp;
    // Neither of these two levels exists yet, so init_logging has to create the parent directory
    // as well.
    const fs::path dir = tmp.path() / "missing" / "logs";
    const int64_t before = wall_us();
    const int status = test::run_in_child([&] {
      redirect_stdout(tmp.path() / "console");
      auto guard = init_logging("corvane-client", logging_config(c.level, "pretty", dir.string()));
      if (!guard.ok()) std::_Exit(3);
      LOG_INFO("corvane_client", "i");
      LOG_DEBUG("corvane_client::controller", "d");
      LOG_WARN("corvane_client", "w");
      LOG_TRACE("corvane_client::controller", "t");
    });
    ASSERT_EQ(status, 0);
    const auto lines = lines_of(test::read_file(todays_file(dir, "corvane-client", before)));
    ASSERT_EQ(lines.size(), c.line_ends.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // The timestamp and its blank take 28 characters. " WARN corvane_client: w" has 23, so that
      // line must be 51 long. Together with the ending this leaves no room for colour codes or
      // other additions.
      EXPECT_EQ(lines[i].size(), 28 + c.line_ends[i].size()) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(c.line_ends[i])) << lines[i];
    }
  }
}

TEST(LoggingSetup, ColourOnlyOnTextConsoleLinesWithoutNoColor) {
  struct Case {
    const char* format;
    const char* no_color;  // null: unset
    bool console_colour;
    bool console_json;
  };
  const Case cases[] = {
      {"pretty", nullptr, true, false}, {"pretty", "", true, false}, {"pretty", "1", false, false},
      {"JSON", nullptr, true, false},  // the comparison is exact: capitals give text lines
      {"json", nullptr, false, true},   {"json", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << ", NO_COLOR " << (c.no_color ? c.no_color : "unset"));
    test::TempDir tmp;
    const int64_t before = wall_us();
    const int status = test::run_in_child([&] {
      // Changed in the child only, so the test process keeps its environment. The unset case
      // removes the variable explicitly because the test run may have inherited one.
      if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1);
      else ::unsetenv("NO_COLOR");
      redirect_stdout(tmp.path() / "console");
      auto guard = init_logging("corvane-server", logging_config("info", c.format, (tmp.path() / "logs").string()));
      if (!guard.ok()) std::_Exit(3);
      LOG_INFO("corvane_server", "Starting corvane-server", {{"listen", log::display("0.0.0.0:6000")}});
    });
    ASSERT_EQ(status, 0);
    const std::string console = test::read_file(tmp.path() / "console");
    const std::string file = test::read_file(todays_file(tmp.path() / "logs", "corvane-server", before));
    // The console is a regular file here, so the colour expected in the first cases shows that the
    // choice does not depend on a terminal.
    EXPECT_EQ(console.find("\x1b[") != std::string::npos, c.console_colour) << console;
    EXPECT_EQ(console.starts_with("{\"timestamp\":"), c.console_json) << console;
    // The file is always plain text.
    EXPECT_EQ(file.find("\x1b["), std::string::npos) << file;
    EXPECT_TRUE(file.ends_with(" INFO corvane_server: Starting corvane-server listen=0.0.0.0:6000\n")) << file;
  }
}

// Lines still queued for the file when the program exits are written first (bounded wait):
// through the atexit flush on std::exit, and through flush_all before _exit. Today's log file
// is a FIFO that the test reads only once the child is about to exit, so the writer is
// certainly behind at that moment.
TEST(LoggingSetup, LastErrorLineReachesTheFileBeforeExit) {
  constexpr int kLines = 20000;  // far more than the pipe holds, far fewer than the queue
  for (const bool explicit_flush : {false, true}) {
    SCOPED_TRACE(explicit_flush ? "flush_all, then _exit(1)" : "exit(1)");
    test::TempDir tmp;
    const fs::path fifo = tmp.path() / log_file_name("corvane-client", wall_us());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would itself wait for a writer, and the child that provides one
    // has not started yet.
    const int log_rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // so the child's open succeeds
    int ready[2];
    ASSERT_TRUE(log_rd >= 0 && ::pipe2(ready, O_CLOEXEC) == 0);

    // The child is started without waiting for it, because the parent has to act as the reader of
    // the FIFO while the child exits.
    const pid_t child = test::start_child([&] {
      redirect_stdout("/dev/null");
      auto guard = init_logging("corvane-client", logging_config("info", "pretty", tmp.str()));
      if (!guard.ok()) std::_Exit(3);
      for (int i = 0; i < kLines; ++i) LOG_INFO("corvane_client::controller", "filler", {{"i", i}});
      LOG_ERROR("corvane_client", "Client exited with error: session failed");
      // Sent after the last log call, so the parent starts to drain the FIFO only when every line
      // has been handed to the logger.
      if (::write(ready[1], "x", 1) != 1) std::_Exit(4);
      if (explicit_flush) {
        flush_all();
        // _Exit runs no atexit handlers and no destructors, so on this path the queued lines
        // depend on flush_all alone.
        std::_Exit(1);
      }
      std::exit(1);  // the guard is never destroyed on this path
    });
    ::close(ready[1]);
    char byte;
    // The parent has closed its own write end, so if the child dies before sending the byte, read
    // returns 0 instead of blocking.
    const bool about_to_exit = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::fcntl(log_rd, F_SETFL, 0);
    std::string text;
    char buf[65536];
    // With O_NONBLOCK cleared, read waits for data and returns 0 once the last write end is
    // closed. EINTR is retried so that a signal does not cut the text short.
    for (ssize_t n; (n = ::read(log_rd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, size_t(n));
    }
    ::close(log_rd);
    // Waiting comes after the draining: the child's flush needs someone to empty the FIFO. Both
    // paths end with status 1, which differs from the setup failures 3, 4 and 90.
    ASSERT_EQ(test::wait_child(child), 1);
    ASSERT_TRUE(about_to_exit);

    const auto lines = lines_of(text);
    // 20000 fillers and the error line: none may be dropped, even though the writer was far
    // behind.
    ASSERT_EQ(lines.size(), size_t(kLines + 1));
    EXPECT_TRUE(lines.front().ends_with("filler i=0"));
    EXPECT_TRUE(lines.back().ends_with("ERROR corvane_client: Client exited with error: session failed"));
  }
}

TEST(LoggingSetup, JsonConsoleLinesParseInCppAndPython) {
  test::TempDir tmp;
  const fs::path console = tmp.path() / "console.jsonl";
  const int status = test::run_in_child([&] {
    redirect_stdout(console);
    auto guard = init_logging("corvane-server", logging_config("trace", "json", ""));
    if (!guard.ok()) std::_Exit(3);
    LOG_INFO("corvane_server", "Starting corvane-server",
             {{"listen", log::display(":::6000")}, {"max_clients", 50u}, {"jitter_buffer_ms", 2000u}});
    LOG_WARN("corvane_server::receiver", "odd peer", {{"peer", "a\"b\\c\n\x01\xff"}, {"ratio", 0.5}, {"ok", false}});
    LOG_TRACE("cc_trace", "sample", {{"owd_us", int64_t(-3)}});
  });
  ASSERT_EQ(status, 0);
  const auto lines = lines_of(test::read_file(console));
  // The peer value contains a newline. If it were written raw, there would be more than three
  // lines.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    const auto j = nlohmann::ordered_json::parse(l);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(j["fields"].begin().key(), "message");
  }
  EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["max_clients"], 50);

  // The C++ checks above have already run at this point, so only the Python half is skipped.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  // Single quotes keep the shell away from the script, and the console path arrives as
  // sys.argv[1]. A failed parse or assert ends Python with a non-zero status, which the check
  // below catches.
  const std::string check =
      "python3 -c 'import json,sys\n"
      "for l in open(sys.argv[1]):\n"
      "  o = json.loads(l)\n"
      "  assert list(o) == [\"timestamp\",\"level\",\"fields\",\"target\"], o\n"
      "  assert list(o[\"fields\"])[0] == \"message\", o\n' " +
      console.string();
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST(LoggingSetup, FailureNamesTheDirectoryAndTheStep) {
  test::TempDir tmp;
  // A regular file used as the parent directory makes the creation of "logs" fail with ENOTDIR,
  // error 20. The quotes in its name exercise the escaping in the message.
  std::ofstream(tmp.path() / "plain \"file\"") << "x";
  const std::string dir = (tmp.path() / "plain \"file\"" / "logs").string();
  auto r = init_logging("corvane-server", logging_config("info", "pretty", dir));
  ASSERT_FALSE(r.ok());
  std::string quoted = dir;
  // Puts a backslash before each quote. Advancing by 2 steps over the backslash and the quote; a
  // smaller step would find the same quote again without end.
  for (size_t p = 0; (p = quoted.find('"', p)) != std::string::npos; p += 2) quoted.insert(p, "\\");
  EXPECT_EQ(r.error(), "failed to create log file appender in \"" + quoted +
                           "\": failed to create log directory: Not a directory (os error 20)");
}

}  // namespace
}  // namespace corvane::logging
