#include "server/server_main.hpp"

#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/build_info.hpp"
#include "common/config/server_loader.hpp"
#include "common/log.hpp"
#include "common/logging/setup.hpp"
#include "common/runtime.hpp"
#include "common/startup/cli.hpp"
#include "common/startup/error_report.hpp"
#include "common/startup/heap_warmup.hpp"
#include "common/startup/process.hpp"
#include "server/engine_entry.hpp"
#include "server/ingress/udp_shards.hpp"
#include "server/registry/registry.hpp"

namespace corvane::server {
namespace {

constexpr std::string_view kTarget = "corvane_server";

int fail_startup(std::string_view error) {
  std::cerr << startup::error_report(error) << std::flush;
  return 1;
}

// The device registry as the start reads it: a file that fails to load does not stop the
// server (it runs with an empty registry and refuses every device), so the check prints the
// start's warning on standard error and still passes.
void check_device_registry(const config::ServerConfig& cfg) {
  if (!cfg.security.hmac_auth_enabled) return;  // the start does not read it either
  const auto loaded = registry::load_device_registry(cfg.security.devices_path);
  if (loaded) return;
  const log::Field fields[] = {{"error", log::display(loaded.error())}, {"path", cfg.security.devices_path}};
  logging::write_console_line(std::cerr, {log::Level::Warn, registry::kLogTarget, registry::kStartFailedMessage, fields});
}

}  // namespace

int server_main(int argc, const char* const* argv) {
  const startup::CommandSpec spec{
      .name = "corvane-server",
      .about = "UDP corvane receive server",
      .config_help = "Path to server config file",
      .default_config = "corvane-server.toml",
      .version_text = build_info::version_text(),
  };
  auto parsed = startup::parse_command_line(spec, argc, argv, std::cout, std::cerr);
  if (const auto* done = std::get_if<startup::ParserExit>(&parsed)) return done->status;
  const startup::Cli& cli = std::get<startup::Cli>(parsed);

  std::vector<config::ConfigWarning> warnings;
  auto loaded = config::load_server_config(cli.config, &warnings);
  if (!loaded)
    return fail_startup(fmt::format("failed to load config from {}: {}", startup::quoted_path(cli.config),
                                    loaded.error().to_string()));
  config::ServerConfig cfg = std::move(loaded).value();

  if (cli.check) {
    // What the start would warn about, on standard error, before the verdict.
    config::print_config_warnings(std::cerr, warnings);
    check_device_registry(cfg);
    std::cout << fmt::format("config OK: {}\n", startup::lossy_utf8(cli.config)) << std::flush;
    return 0;
  }

  auto guard = logging::init_logging("corvane-server", cfg.logging);
  if (!guard) return fail_startup(guard.error());
  // What the loader found to warn about could not be logged before logging existed.
  config::emit_config_warnings(warnings);

  const std::string listen = fmt::format("{}:{}", cfg.listen_address, cfg.listen_port);
  LOG_INFO(kTarget, "Starting corvane-server",
           {{"listen", log::display(listen)},
            {"max_clients", uint64_t(cfg.max_clients)},
            {"jitter_buffer_ms", cfg.jitter_buffer_ms}});

  // Freed memory stays in the process: the receive path's buffers come and go at the packet
  // rate, and memory given back would be faulted in again.
  startup::keep_freed_heap_memory();
  // A lane per UDP receive shard, besides the pool of workers.
  auto runtime = Runtime::create(0, receiver::shard_count(receiver::available_parallelism()));
  if (!runtime) return fail_startup("failed to build the asynchronous runtime: " + runtime.error());

  auto result = run_engine(std::move(cfg), **runtime);
  if (!result) {
    LOG_ERROR(kTarget, fmt::format("Server exited with error: {}", result.error()));
    startup::exit_now(1);  // workers may still be busy: no teardown, only the log flush
  }
  (*runtime)->shutdown();
  return 0;
}

}  // namespace corvane::server
