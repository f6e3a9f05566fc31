#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace corvane::test {
namespace {

class CaptureSink final : public log::Sink, public log::Filter, public LogCapture {
 public:
  void write(const log::Event& ev) override {
    std::lock_guard lock(mu_);
    if (!capturing_) return;
    // A line that reports how many of its kind the rate limit left out stands for them too,
    // so counts stay exact once the next line of the kind has been written.
    size_t copies = 1;
    for (const log::Field& f : ev.fields)
      if (f.key == "suppressed" && std::holds_alternative<uint64_t>(f.value)) copies += size_t(std::get<uint64_t>(f.value));
    messages_.insert(messages_.end(), copies, std::string(ev.message));
  }
  bool enabled(log::Level level, std::string_view) const override {
    return capturing_ || level >= log::Level::Info;
  }
  log::Level most_verbose() const override { return log::Level::Debug; }

  void start() override {
    std::lock_guard lock(mu_);
    messages_.clear();
    capturing_ = true;
  }
  std::vector<std::string> stop() override {
    std::lock_guard lock(mu_);
    capturing_ = false;
    return std::move(messages_);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> capturing_{false};
  std::vector<std::string> messages_;
};

// Every test starts every rate limit afresh: the rate-limited lines of an earlier test in
// this process must not hold back or add to this one's. Once per test, not per capture, so
// a test may follow one limit over several captures.
class RestartRateLimitsPerTest final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { log::restart_rate_limits(); }
};

const bool kRateLimitsRestartPerTest = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RestartRateLimitsPerTest);
  return true;
}();

}  // namespace

LogCapture& log_capture() {
  static const auto sink = std::make_shared<CaptureSink>();
  // Again at every use: another test may have installed a back end of its own meanwhile.
  log::install(sink, sink);
  return *sink;
}

size_t count_of(const std::vector<std::string>& messages, std::string_view message) {
  return size_t(std::count(messages.begin(), messages.end(), message));
}

}  // namespace corvane::test
