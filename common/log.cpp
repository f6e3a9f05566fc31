#include "common/log.hpp"

#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace corvane::log {
namespace {

// The installed back end is read on every log call from every thread, so it sits in atomic
// raw pointers (and detail::g_threshold). Replaced sinks and filters are parked instead of
// being freed: a thread may still be inside one, and re-installation happens a handful of
// times per process. The globals are constant-initialised, so logging from static
// initialisers is safe.
std::atomic<Filter*> g_filter{nullptr};  // null: INFO and above (the threshold alone)
std::atomic<Sink*> g_sink{nullptr};      // null: events are dropped
std::mutex g_install_mu;

void keep_alive(std::shared_ptr<void> p) {
  // Never destroyed, so no sink dies under a thread that logs during static destruction.
  static auto* parked = new std::vector<std::shared_ptr<void>>();
  parked->push_back(std::move(p));
}

}  // namespace

std::string_view level_name(Level l) noexcept {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

void install(std::shared_ptr<Sink> sink, std::shared_ptr<Filter> filter) {
  std::lock_guard lock(g_install_mu);
  if (filter) {
    g_filter.store(filter.get(), std::memory_order_release);
    detail::g_threshold.store(uint8_t(filter->most_verbose()), std::memory_order_release);
    keep_alive(std::move(filter));
  }
  if (sink) {
    g_sink.store(sink.get(), std::memory_order_release);
    keep_alive(std::move(sink));
  }
}

void reset() {
  std::lock_guard lock(g_install_mu);
  g_sink.store(nullptr, std::memory_order_release);
  g_filter.store(nullptr, std::memory_order_release);
  detail::g_threshold.store(uint8_t(Level::Info), std::memory_order_release);
}

void flush() {
  if (Sink* s = g_sink.load(std::memory_order_acquire)) s->flush();
}

bool detail::filter_enabled(Level level, std::string_view target) noexcept {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f == nullptr || f->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  const Event ev{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  s->write(ev);
}

void restart_rate_limits() { detail::g_rate_limit_generation.fetch_add(1, std::memory_order_relaxed); }

bool RateLimit::admit(uint64_t now_ms, uint64_t& suppressed) {
  std::lock_guard lock(mu_);
  if (const uint64_t g = detail::g_rate_limit_generation.load(std::memory_order_relaxed); g != generation_) {
    generation_ = g;
    started_ = false;
    suppressed_ = 0;
  }
  if (!started_ || now_ms - window_start_ms_ >= 1000 || now_ms < window_start_ms_) {
    started_ = true;
    window_start_ms_ = now_ms;
    in_window_ = 0;
  }
  if (in_window_ >= kLinesPerSecond) {
    ++suppressed_;
    return false;
  }
  ++in_window_;
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

namespace detail {

uint64_t monotonic_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
}

void write_limited(Level level, std::string_view target, std::string_view message, uint64_t suppressed,
                   std::initializer_list<Field> fields) {
  if (suppressed == 0) return write(level, target, message, fields);
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::vector<Field> all(fields);
  all.emplace_back("suppressed", suppressed);
  s->write(Event{level, target, message, all});
}

}  // namespace detail
}  // namespace corvane::log
