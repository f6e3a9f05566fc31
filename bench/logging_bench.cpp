// Cost of a log call on the emitting thread: a filtered-out per-packet event (the data
// path's common case), the filter's target lookup, the two line formats, and a whole event
// through the installed output with the file writer's queue.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/log.hpp"
#include "common/logging/file_writer.hpp"
#include "common/logging/filter.hpp"
#include "common/logging/format.hpp"
#include "common/logging/program_sink.hpp"

using namespace corvane;

namespace {

constexpr int64_t kT = 1786299901123456;

void install_filter(const char* directives) {
  log::install(nullptr, std::make_shared<logging::DirectiveFilter>(logging::DirectiveFilter::from_setting(directives)));
}

void BM_FilteredOutTrace(benchmark::State& s) {
  install_filter("info");
  uint32_t seq = 0;
  for (auto _ : s) LOG_TRACE("corvane_client::sender", "packet sent", {{"seq", ++seq}, {"bytes", 1316u}});
  benchmark::DoNotOptimize(seq);
  log::reset();
}
BENCHMARK(BM_FilteredOutTrace);

// A trace target is on, so every TRACE event of other targets reaches the target lookup.
void BM_FilteredOutByTarget(benchmark::State& s) {
  install_filter("info,corvane_server::receiver=debug,cc_trace=trace");
  for (auto _ : s) benchmark::DoNotOptimize(log::enabled(log::Level::Trace, "corvane_client::sender"));
  log::reset();
}
BENCHMARK(BM_FilteredOutByTarget);

const std::vector<log::Field>& fields() {
  static const std::vector<log::Field> f = {
      {"sender_id", 3u}, {"iface", "wwan0"}, {"rtt_ms", 41.5}, {"state", log::display("Probing")}};
  return f;
}

void BM_TextLine(benchmark::State& s) {
  const log::Event ev{log::Level::Info, "corvane_client::controller", "path state changed", fields()};
  std::string out;
  for (auto _ : s) {
    out.clear();
    logging::append_text_line(out, ev, kT, s.range(0) != 0);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TextLine)->Arg(0)->Arg(1);

void BM_JsonLine(benchmark::State& s) {
  const log::Event ev{log::Level::Info, "corvane_client::controller", "path state changed", fields()};
  std::string out;
  for (auto _ : s) {
    out.clear();
    logging::append_json_line(out, ev, kT);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonLine);

// Console to /dev/null plus the file line handed to the writer (which writes to /dev/null).
void BM_EventToConsoleAndFileQueue(benchmark::State& s) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto writer = std::make_shared<logging::FileWriter>(
      [null_fd](std::string_view lines, int64_t) { benchmark::DoNotOptimize(::write(null_fd, lines.data(), lines.size())); },
      [] { return kT; });
  logging::ProgramSink sink({.json = false, .colour = true, .console_fd = null_fd, .file = writer, .clock = [] { return kT; }, .report = {}});
  const log::Event ev{log::Level::Info, "corvane_client::controller", "path state changed", fields()};
  for (auto _ : s) sink.write(ev);
  writer->stop(logging::kFlushWait);
  s.counters["dropped"] = double(writer->dropped());
  ::close(null_fd);
}
BENCHMARK(BM_EventToConsoleAndFileQueue);

void BM_EventToConsoleOnly(benchmark::State& s) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::ProgramSink sink({.json = false, .colour = true, .console_fd = null_fd, .file = nullptr, .clock = [] { return kT; }, .report = {}});
  const log::Event ev{log::Level::Info, "corvane_client::controller", "path state changed", fields()};
  for (auto _ : s) sink.write(ev);
  ::close(null_fd);
}
BENCHMARK(BM_EventToConsoleOnly);

}  // namespace

BENCHMARK_MAIN();
