#pragma once
// Structured logging front end shared by both programs. Every event has a level, a target
// (the module that speaks, e.g. "corvane_common::transport"), a fixed English message and
// named fields. The back end (formats, files, background writer) is installed by the
// program's start-up (common/logging/setup.hpp); events emitted before that reach no output.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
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
// Starts every RateLimit afresh, as if none of its lines had been written or left out (for
// tests: a limit belongs to its log statement for the life of the process, so the lines one
// test wrote would otherwise count against the next test's in the same second).
void restart_rate_limits();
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

// Bounds how often one log statement writes, for lines that a peer can cause once per
// datagram (drops, malformed packets, rejects, new senders): without it a flood of junk
// datagrams becomes a flood of lines that fills the disk. At most kLinesPerSecond lines pass
// in each one-second window; the first line written after some were left out carries a
// `suppressed` field with their exact count. One instance per log statement
// (LOG_*_LIMITED makes it).
class RateLimit {
 public:
  static constexpr uint32_t kLinesPerSecond = 10;
  // Whether a line may be written at `now_ms` (any monotonic millisecond clock). When it may,
  // `suppressed` is the number of lines left out since the last one written.
  bool admit(uint64_t now_ms, uint64_t& suppressed);

 private:
  std::mutex mu_;
  uint64_t window_start_ms_ = 0;
  uint32_t in_window_ = 0;
  uint64_t suppressed_ = 0;
  bool started_ = false;
  uint64_t generation_ = 0;  // of restart_rate_limits() when this limit last looked
};

namespace detail {
inline std::atomic<uint64_t> g_rate_limit_generation{0};
uint64_t monotonic_ms() noexcept;
// write() with a trailing `suppressed` field when `suppressed` is not 0.
void write_limited(Level level, std::string_view target, std::string_view message, uint64_t suppressed,
                   std::initializer_list<Field> fields = {});
}  // namespace detail

}  // namespace corvane::log

#define CORVANE_LOG(level, target, ...)                                           \
  do {                                                                            \
    if (::corvane::log::enabled(level, target)) ::corvane::log::write(level, target, __VA_ARGS__); \
  } while (0)
// As CORVANE_LOG, bounded by a RateLimit of its own: for lines a peer can cause per datagram.
#define CORVANE_LOG_LIMITED(level, target, message, ...)                                      \
  do {                                                                                         \
    if (::corvane::log::enabled(level, target)) {                                              \
      static ::corvane::log::RateLimit corvane_log_limit_;                                     \
      uint64_t corvane_log_suppressed_ = 0;                                                    \
      if (corvane_log_limit_.admit(::corvane::log::detail::monotonic_ms(), corvane_log_suppressed_)) \
        ::corvane::log::detail::write_limited(level, target, message,                         \
                                              corvane_log_suppressed_ __VA_OPT__(, ) __VA_ARGS__);  \
    }                                                                                          \
  } while (0)
#define LOG_DEBUG_LIMITED(target, message, ...) \
  CORVANE_LOG_LIMITED(::corvane::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO_LIMITED(target, message, ...) \
  CORVANE_LOG_LIMITED(::corvane::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN_LIMITED(target, message, ...) \
  CORVANE_LOG_LIMITED(::corvane::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(target, ...) CORVANE_LOG(::corvane::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) CORVANE_LOG(::corvane::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) CORVANE_LOG(::corvane::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) CORVANE_LOG(::corvane::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) CORVANE_LOG(::corvane::log::Level::Error, target, __VA_ARGS__)
