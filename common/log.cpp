#include "common/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace corvane::log {
namespace {

class StderrSink final : public Sink {
 public:
  void write(const Event& ev) override {
    std::string line;
    line.append(level_name(ev.level)).append(" ").append(ev.target).append(": ").append(ev.message);
    for (const auto& f : ev.fields) {
      line.append(" ").append(f.key).append("=");
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string_view>) line.append(v);
            else if constexpr (std::is_same_v<V, bool>) line.append(v ? "true" : "false");
            else line.append(std::to_string(v));
          },
          f.value);
    }
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), stderr);
  }
  void flush() override { std::fflush(stderr); }

 private:
  std::mutex mu_;
};

class LevelFilter final : public Filter {
 public:
  bool enabled(Level level, std::string_view) const override { return level >= Level::Info; }
  Level most_verbose() const override { return Level::Info; }
};

struct Backend {
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  std::shared_ptr<Filter> filter = std::make_shared<LevelFilter>();
};

Backend& backend() {
  static Backend b;
  return b;
}
std::atomic<uint8_t> g_most_verbose{uint8_t(Level::Info)};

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
  Backend& b = backend();
  if (sink) b.sink = std::move(sink);
  if (filter) {
    b.filter = std::move(filter);
    g_most_verbose.store(uint8_t(b.filter->most_verbose()), std::memory_order_release);
  }
}

void flush() { backend().sink->flush(); }

bool enabled(Level level, std::string_view target) noexcept {
  if (uint8_t(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  return backend().filter->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Event ev{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  backend().sink->write(ev);
}

}  // namespace corvane::log
