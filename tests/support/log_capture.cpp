#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <memory>

namespace corvane::test {

void CaptureSink::write(const log::Event& ev) {
  std::lock_guard lock(mu_);
  if (capturing_) messages_.emplace_back(ev.message);
}

void CaptureSink::start() {
  std::lock_guard lock(mu_);
  messages_.clear();
  capturing_ = true;
}

std::vector<std::string> CaptureSink::stop() {
  std::lock_guard lock(mu_);
  capturing_ = false;
  return std::move(messages_);
}

std::vector<std::string> CaptureSink::snapshot() {
  std::lock_guard lock(mu_);
  return messages_;
}

CaptureSink& capture() {
  static auto sink = [] {
    auto s = std::make_shared<CaptureSink>();
    log::install(s, s);
    return s;
  }();
  return *sink;
}

size_t count_of(const std::vector<std::string>& msgs, std::string_view m) {
  return size_t(std::count(msgs.begin(), msgs.end(), m));
}

}  // namespace corvane::test
