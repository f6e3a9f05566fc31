#pragma once
// Structured logging front end shared by both programs. Every event has a level, a target
// (the module that speaks, e.g. "corvane_common::transport"), a fixed English message and
// named fields. The back end (formats, files, background writer) is installed by the
// program's start-up; until then events go to standard error in a plain form.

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

// A field value. Text values are views: events are formatted before write() returns, so
// temporaries passed in the field list live long enough.
using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

struct Field {
  std::string_view key;
  Value value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, float v) : key(k), value(double(v)) {}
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

// Installs the back end; either may be null to keep the current one. Safe to call once at
// start-up before other threads log.
void install(std::shared_ptr<Sink> sink, std::shared_ptr<Filter> filter);
void flush();

bool enabled(Level level, std::string_view target) noexcept;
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
