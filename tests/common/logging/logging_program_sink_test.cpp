#include "common/logging/program_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace corvane::logging {
namespace CORVANE_TEST_FILE_ID {

// A console that cannot be written loses its line with a notice on the report stream; the
// file line is still handed to the writer, uncoloured.
TEST(LoggingProgramSink, ConsoleFailureIsReportedAndTheFileLineStillQueued) {
  std::mutex mu;
  std::string file;
  auto writer = std::make_shared<FileWriter>(
      [&](std::string_view lines, int64_t) {
        std::lock_guard l(mu);
        file += lines;
      },
      [] { return int64_t(0); });
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  std::vector<std::string> reports;
  ProgramSink sink({.json = false,
                    .colour = true,
                    .console_fd = read_only,
                    .file = writer,
                    .clock = [] { return int64_t(0); },
                    .report = [&](std::string_view s) { reports.emplace_back(s); }});
  const std::vector<log::Field> fields = {{"iface", "eth0"}};
  sink.write({log::Level::Warn, "corvane_client::sender", "send failed", fields});
  sink.flush();
  ::close(read_only);
  EXPECT_EQ(reports,
            std::vector<std::string>{"Unable to write a log event to standard output: Bad file descriptor (os error 9)\n"});
  std::lock_guard l(mu);
  EXPECT_EQ(file, "1970-01-01T00:00:00.000000Z  WARN corvane_client::sender: send failed iface=\"eth0\"\n");
}

}  // namespace
}  // namespace corvane::logging
