// Process set-up and exits of the entry points, each case in a forked child.
#include "common/startup/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/logging/setup.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::startup {
namespace CORVANE_TEST_FILE_ID {

// The single log file in `dir`, read whole.
std::string only_log_file(const std::filesystem::path& dir) {
  // Returns on the first entry. Directory order is unspecified, so this relies on the test having
  // produced a single file; an empty directory gives an empty string, which fails the caller's
  // search.
  for (const auto& e : std::filesystem::directory_iterator(dir)) return test::read_file(e.path());
  return {};
}

TEST(StartupProcess, UncaughtExceptionEndsWithStatusOneAfterTheLogIsWritten) {
  test::TempDir dir;
  const int status = test::run_in_child([&] {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    prepare_process(false);
    config::LoggingConfig cfg;
    cfg.log_dir = dir.str();
    // The guard lives on this thread's stack, which is not unwound when another thread's exception
    // ends the process. Its destructor therefore cannot be what writes the log out.
    auto guard = logging::init_logging("corvane-test", cfg);
    // A status of its own keeps a failed log set-up from passing as the expected status 1.
    if (!guard) std::_Exit(90);
    for (int i = 0; i < 1000; ++i) LOG_INFO("corvane_test", "before the fault", {{"i", i}});
    // Thrown on a thread of its own: nothing catches it there, as on a program's threads.
    std::thread([] { throw std::runtime_error("boom"); }).join();
  });
  EXPECT_EQ(status, 1);
  // Looking for the last of the 1000 lines shows that the tail of the log was written, not just
  // its beginning.
  EXPECT_NE(only_log_file(dir.path()).find("before the fault i=999\n"), std::string::npos);
}

TEST(StartupProcess, ExitNowFlushesTheLogAndKeepsTheStatus) {
  test::TempDir dir;
  const int status = test::run_in_child([&] {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    config::LoggingConfig cfg;
    cfg.log_dir = dir.str();
    auto guard = logging::init_logging("corvane-test", cfg);
    if (!guard) std::_Exit(90);
    LOG_ERROR("corvane_test", "Server exited with error: x");
    exit_now(1);
  });
  EXPECT_EQ(status, 1);
  EXPECT_NE(only_log_file(dir.path()).find("ERROR corvane_test: Server exited with error: x\n"), std::string::npos);
}

TEST(StartupProcess, BrokenPipeIsAnErrorAndClosedStandardDescriptorsAreFilled) {
  const int status = test::run_in_child([] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    prepare_process(true);
    // Descriptors 0 and 1 were closed above. Left unfilled, they would be handed out to the next
    // files opened, here the two ends of the pipe.
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1 || ::fcntl(STDOUT_FILENO, F_GETFD) == -1) std::_Exit(3);
    int p[2];
    if (::pipe(p) != 0) std::_Exit(4);
    ::close(p[0]);
    // With the read end closed, a write raises SIGPIPE, whose default action would kill the child
    // before it could report EPIPE. Statuses 3, 4 and 5 tell which step failed.
    const bool epipe = ::write(p[1], "x", 1) == -1 && errno == EPIPE;
    std::_Exit(epipe ? 0 : 5);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvane::startup
