#pragma once
// Structured logging front end shared by both programs. Every event has a level, a target
// (the module that speaks, e.g. "corvane_common::transport"), a fixed English message and
// named fields. The back end (formats, files, background writer) is installed by the
// program's start-up (common/logging/setup.hpp); events emitted before that reach no output.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace corvane::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
std::string_view level_name(Level l) noexcept;  // "TRACE" ... "ERROR"

// A text shown as it is: unquoted in text lines (a JSON string in JSON lines). Use it for
// values that are display forms rather than data: addresses ("0.0.0.0:6000"), enumeration
// names, error descriptions. Plain text values are quoted and escaped in text lines.
struct Display {
  std::string_view text;
};
inline Display display(std::string_view text) noexcept { return Display{text}; }

// A field value. Text values are views: events are formatted before write() returns, so
// temporaries passed in the field list live long enough.
using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, Display>;

struct Field {
  std::string_view key;
  Value value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, float v) : key(k), value(double(v)) {}
  Field(std::string_view k, Display v) : key(k), value(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Field(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) value = int64_t(v);
    else value = uint64_t(v);
  }
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Where events go. write() is called on the thread that logs; it must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& ev) = 0;
  virtual void flush() {}
};

// Decides which events pass. enabled() must be cheap and thread-safe.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // The most verbose level any rule lets through; events below it are rejected without
  // calling enabled().
  virtual Level most_verbose() const = 0;
};

// Installs the back end; either may be null to keep the current one. Until a sink is
// installed events are dropped; until a filter is installed INFO and above pass. Another
// thread may log while this runs: a replaced sink or filter is kept alive, never freed.
void install(std::shared_ptr<Sink> sink, std::shared_ptr<Filter> filter);
// Back to the state before any install(): no sink, the INFO filter (for tests).
void reset();
void flush();

namespace detail {
// The filter's most verbose level, kept apart so that the check below is inlined: the data
// path logs per packet at TRACE and DEBUG, and when those are filtered out this load and
// compare is all that runs.
inline std::atomic<uint8_t> g_threshold{uint8_t(Level::Info)};
bool filter_enabled(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  if (uint8_t(level) < detail::g_threshold.load(std::memory_order_relaxed)) return false;
  return detail::filter_enabled(level, target);
}
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace corvane::log

#define CORVANE_LOG(level, target, ...)                                           \
  do {                                                                            \
    if (::corvane::log::enabled(level, target)) ::corvane::log::write(level, target, __VA_ARGS__); \
  } while (0)
#define LOG_TRACE(target, ...) CORVANE_LOG(::corvane::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) CORVANE_LOG(::corvane::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) CORVANE_LOG(::corvane::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) CORVANE_LOG(::corvane::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) CORVANE_LOG(::corvane::log::Level::Error, target, __VA_ARGS__)
