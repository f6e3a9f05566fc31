// The bound on lines a peer can cause per datagram: at most ten a second from one log
// statement, and the next line written says exactly how many were left out.
#include "common/log.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::log {
namespace CORVANE_TEST_FILE_ID {

TEST(LogRateLimit, TenLinesPerSecondThenTheExactCountLeftOut) {
  RateLimit limit;
  struct Step {
    uint64_t now_ms;
    int events;
    int admitted;
    uint64_t suppressed_on_first;  // carried by the first line admitted in the step
  };
  const Step steps[] = {
      {1000, 25, 10, 0},  // a burst: ten pass, fifteen are left out
      {1999, 5, 0, 0},    // still the same window
      {2000, 3, 3, 20},   // a new window: the first line carries the twenty left out
      {2500, 20, 7, 0},   // same window: seven more fill it to ten
      {9000, 1, 1, 13},   // long after: the count is carried however late the next line comes
  };
  for (const Step& s : steps) {
    int admitted = 0;
    uint64_t first = 0;
    for (int i = 0; i < s.events; ++i) {
      uint64_t suppressed = 99;
      if (!limit.admit(s.now_ms, suppressed)) continue;
      if (admitted++ == 0) {
        first = suppressed;
      } else {
        EXPECT_EQ(suppressed, 0u) << "at " << s.now_ms;
      }
    }
    EXPECT_EQ(admitted, s.admitted) << "at " << s.now_ms;
    if (s.admitted > 0) {
      EXPECT_EQ(first, s.suppressed_on_first) << "at " << s.now_ms;
    }
  }
}

class RecordingSink final : public Sink {
 public:
  struct Line {
    std::string message;
    std::optional<uint64_t> suppressed;
  };
  void write(const Event& ev) override {
    std::lock_guard lock(mu_);
    Line line{std::string(ev.message), std::nullopt};
    for (const Field& f : ev.fields)
      if (f.key == "suppressed") line.suppressed = std::get<uint64_t>(f.value);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

void junk_datagram(int n) { LOG_WARN_LIMITED("test", "Dropping junk datagram", {{"n", n}}); }
void other_statement() { LOG_WARN_LIMITED("test", "Another drop"); }

// Between tests: a full window admits again at once, and what it left out goes with it.
TEST(LogRateLimit, ARestartStartsEveryLimitAfresh) {
  RateLimit limit;
  uint64_t suppressed = 0;
  for (int i = 0; i < 15; ++i) (void)limit.admit(1000, suppressed);
  EXPECT_FALSE(limit.admit(1001, suppressed));
  restart_rate_limits();
  EXPECT_TRUE(limit.admit(1002, suppressed));
  EXPECT_EQ(suppressed, 0u);
}

TEST(LogRateLimit, EachStatementIsBoundedOnItsOwn) {
  auto sink = std::make_shared<RecordingSink>();
  install(sink, nullptr);
  for (int i = 0; i < 1000; ++i) junk_datagram(i);
  other_statement();
  // Past the one-second window of the burst, whatever the machine's load.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  junk_datagram(1000);
  reset();

  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(lines[i].message, "Dropping junk datagram");
    EXPECT_FALSE(lines[i].suppressed);
  }
  EXPECT_EQ(lines[10].message, "Another drop");  // not held back by the other statement's flood
  EXPECT_EQ(lines[11].message, "Dropping junk datagram");
  EXPECT_EQ(lines[11].suppressed, 990u);
}

}  // namespace
}  // namespace corvane::log
