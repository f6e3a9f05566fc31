#pragma once
// Log capture for unit tests. One sink for the whole test binary (logging is process-wide):
// it passes Info and above through unchanged and, while a test captures, records the message
// of every event, Debug included. A rate-limited line that carries a `suppressed` count is
// recorded once more for each line it reports as left out. start() restarts every rate limit,
// so that the limited lines of an earlier test in the process do not hold back this one's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

class LogCapture {
 public:
  virtual ~LogCapture() = default;
  virtual void start() = 0;
  // The messages logged since start(), in order; capturing ends.
  virtual std::vector<std::string> stop() = 0;
};

// The capture, installed as the process's log back end.
LogCapture& log_capture();

size_t count_of(const std::vector<std::string>& messages, std::string_view message);

}  // namespace corvane::test
