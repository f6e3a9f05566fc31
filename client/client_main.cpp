#include "client/client_main.hpp"

#include <iostream>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "client/controller/controller_entry.hpp"
#include "common/build_info.hpp"
#include "common/config/client_loader.hpp"
#include "common/log.hpp"
#include "common/logging/setup.hpp"
#include "common/runtime.hpp"
#include "common/startup/cli.hpp"
#include "common/startup/error_report.hpp"
#include "common/startup/process.hpp"

namespace corvane::client {
namespace {

constexpr std::string_view kTarget = "corvane_client";

int fail_startup(std::string_view error) {
  std::cerr << startup::error_report(error) << std::flush;
  return 1;
}

}  // namespace

int client_main(int argc, const char* const* argv) {
  const startup::CommandSpec spec{
      .name = "corvane-client",
      .about = "UDP corvane client",
      .config_help = "Path to client config file",
      .default_config = "corvane-client.toml",
      .version_text = build_info::version_text(),
  };
  auto parsed = startup::parse_command_line(spec, argc, argv, std::cout, std::cerr);
  if (const auto* done = std::get_if<startup::ParserExit>(&parsed)) return done->status;
  const startup::Cli& cli = std::get<startup::Cli>(parsed);
  const std::string shown_path = startup::lossy_utf8(cli.config);

  auto loaded = config::load_client_config(cli.config);
  if (!loaded)
    return fail_startup(fmt::format("failed to load config from {}: {}", shown_path, loaded.error().to_string()));
  config::ClientConfig cfg = std::move(loaded->config);

  if (cli.check) {
    std::cout << fmt::format("config OK: {}\n", shown_path) << std::flush;
    return 0;
  }

  auto guard = logging::init_logging("corvane-client", cfg.logging);
  if (!guard) return fail_startup(guard.error());
  // What the loader found to warn about could not be logged before logging existed.
  config::emit_config_warnings(loaded->warnings);

  const std::string server = fmt::format("{}:{}", cfg.server_ip, cfg.server_port);
  LOG_INFO(kTarget, "Starting corvane-client",
           {{"server", log::display(server)}, {"bitrate_bps", cfg.target_bitrate_bps}, {"mtu", uint64_t(cfg.mtu)}});
  if (!cfg.security.hmac_auth_enabled)
    LOG_WARN(kTarget,
             "\u26a0 Handshake authentication DISABLED. Set [client.security] hmac_auth_enabled=true + hmac_key to "
             "authenticate to the cluster.");

  auto runtime = Runtime::create();
  if (!runtime) return fail_startup("failed to build the asynchronous runtime: " + runtime.error());

  // SIGINT or SIGTERM ends the input: the session then ends as at the end of a file (drain,
  // SessionEnd, summary, report) and the program exits 0. A second signal ends it at once.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  startup::install_stop_handler([stop](int signo) {
    LOG_INFO(kTarget, "Stop requested, ending the session in order (a second signal ends it at once)",
             {{"signal", log::display(startup::signal_name(signo))}});
    stop->store(true);
  });
  auto result = run_controller(std::move(cfg), **runtime, stop);
  if (!result) {
    LOG_ERROR(kTarget, fmt::format("Client exited with error: {}", result.error()));
    startup::exit_now(1);  // session threads may still run: no teardown, only the log flush
  }
  (*runtime)->shutdown();
  return 0;
}

}  // namespace corvane::client
