#pragma once
// Log capture for tests: installed once per binary, passes Info and above through while idle,
// and while a test captures records the message of every event, Debug included.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace corvane::test {

class CaptureSink final : public log::Sink, public log::Filter {
 public:
  void write(const log::Event& ev) override;
  bool enabled(log::Level level, std::string_view) const override {
    return capturing_ || level >= log::Level::Info;
  }
  log::Level most_verbose() const override { return log::Level::Debug; }

  void start();
  std::vector<std::string> stop();
  // The messages captured so far, capture going on.
  std::vector<std::string> snapshot();

 private:
  std::mutex mu_;
  std::atomic<bool> capturing_{false};
  std::vector<std::string> messages_;
};

// The binary's one capture sink, installed at first use.
CaptureSink& capture();

size_t count_of(const std::vector<std::string>& msgs, std::string_view m);

}  // namespace corvane::test
