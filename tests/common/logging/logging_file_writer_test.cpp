// The background file writer: a full queue drops lines instead of blocking the thread that
// logs, order is kept, and flush/stop write out what was queued.
#include "common/logging/file_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>

namespace corvane::logging {
namespace CORVANE_TEST_FILE_ID {

using namespace std::chrono_literals;

// An output that collects what the writer writes; it can be held shut to stall the writer.
struct Collector {
  std::mutex mu;
  std::string text;
  std::promise<void> entered;  // the writer is inside the output for the first time
  std::shared_future<void> release;
  bool first = true;

  FileWriter::Output output() {
    return [this](std::string_view lines, int64_t) {
      bool announce = false;
      {
        std::lock_guard lock(mu);
        announce = std::exchange(first, false);
      }
      if (announce) {
        entered.set_value();
        if (release.valid()) release.wait();
      }
      std::lock_guard lock(mu);
      text += lines;
    };
  }
  std::string contents() {
    std::lock_guard lock(mu);
    return text;
  }
};

int64_t fixed_clock() { return 0; }

TEST(LoggingFileWriter, FullQueueDropsWithoutBlockingAndKeepsOrder) {
  Collector out;
  std::promise<void> open_gate;
  out.release = open_gate.get_future().share();
  FileWriter w(out.output(), fixed_clock);

  // Stall the writer inside its output with the first line, so the queue can only fill.
  ASSERT_TRUE(w.try_push("line 0\n"));
  out.entered.get_future().wait();

  std::string expected = "line 0\n";
  for (size_t i = 1; i <= kFileQueueLines; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    ASSERT_TRUE(w.try_push(std::move(line))) << i;
  }
  // The queue holds 128000 lines: the next ones come straight back, the caller never waits.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(w.try_push("dropped\n"));
  EXPECT_EQ(w.dropped(), 1000u);

  open_gate.set_value();
  ASSERT_TRUE(w.flush(10s));
  EXPECT_EQ(out.contents(), expected);
  // Room again once the writer has caught up.
  EXPECT_TRUE(w.try_push("after\n"));
  ASSERT_TRUE(w.flush(10s));
  EXPECT_EQ(out.contents(), expected + "after\n");
}

TEST(LoggingFileWriter, StopWritesWhatIsQueuedThenDropsLaterLines) {
  Collector out;
  FileWriter w(out.output(), fixed_clock);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    std::string line = std::string(100, char('a' + i % 26)) + "\n";
    expected += line;
    ASSERT_TRUE(w.try_push(std::move(line)));
  }
  w.stop(10s);
  EXPECT_EQ(out.contents(), expected);
  EXPECT_FALSE(w.try_push("late\n"));
  EXPECT_EQ(w.dropped(), 1u);
}

// A hung disk must not keep the program from exiting: flush and stop give up after their
// bound, and the writer thread is left to finish on its own.
TEST(LoggingFileWriter, FlushAndStopAreBoundedWhenTheOutputHangs) {
  Collector out;
  std::promise<void> open_gate;
  out.release = open_gate.get_future().share();
  {
    FileWriter w(out.output(), fixed_clock);
    ASSERT_TRUE(w.try_push("stuck\n"));
    out.entered.get_future().wait();
    ASSERT_TRUE(w.try_push("behind\n"));
    EXPECT_FALSE(w.flush(50ms));
    w.stop(50ms);
  }
  open_gate.set_value();  // the detached thread now finishes and frees its state
  for (int i = 0; i < 1000 && out.contents() != "stuck\nbehind\n"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(out.contents(), "stuck\nbehind\n");
}

// The clock is read when a batch is written, not when a line is queued.
TEST(LoggingFileWriter, PassesTheTimeOfWriting) {
  std::atomic<int64_t> now{100};
  std::mutex mu;
  std::vector<int64_t> seen;
  FileWriter w([&](std::string_view, int64_t t) { std::lock_guard l(mu); seen.push_back(t); }, [&] { return now.load(); });
  ASSERT_TRUE(w.try_push("a\n"));
  ASSERT_TRUE(w.flush(10s));
  now = 200;
  ASSERT_TRUE(w.try_push("b\n"));
  ASSERT_TRUE(w.flush(10s));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200}));
}

}  // namespace
}  // namespace corvane::logging
