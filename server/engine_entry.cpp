#include "server/engine_entry.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.hpp"
#include "common/startup/process.hpp"
#include "server/engine/receiver_run.hpp"
#include "server/frontends/admin_server.hpp"
#include "server/frontends/dashboard_server.hpp"
#include "server/frontends/prometheus_server.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::server {
namespace {

// co_spawn needs a default-constructible result: the error text, or nothing on success.
boost::asio::awaitable<std::optional<std::string>> engine_error(config::ServerConfig config,
                                                               receiver::RunOptions options) {
  auto result = co_await receiver::run(std::move(config), std::move(options));
  if (result) co_return std::nullopt;
  co_return std::move(result).error();
}

// The listeners run on the runtime's workers, detached: they end with the process.
receiver::FrontEnds front_ends(const config::ServerConfig& config, Runtime& runtime) {
  receiver::FrontEnds f;
  f.start_metrics = [&runtime, port = config.metrics.prometheus_port, dashboard = config.metrics.websocket_port,
                     interval = config.metrics.websocket_interval_ms](
                        const std::shared_ptr<receiver::ServerMetricsState>& metrics) {
    boost::asio::co_spawn(runtime.executor(), metrics::serve_prometheus(metrics, port), boost::asio::detached);
    boost::asio::co_spawn(runtime.executor(), metrics::serve_dashboard(metrics, interval, dashboard),
                          boost::asio::detached);
  };
  f.start_admin = [&runtime, port = config.admin.port, range = config.output.monitor_port_range](
                      std::string token, async::Sender<receiver::AdminCommand> commands) {
    boost::asio::co_spawn(runtime.executor(), admin::serve(std::move(token), std::move(commands), range, port),
                          boost::asio::detached);
  };
  return f;
}

}  // namespace

// The engine's loop runs on the calling (main) thread; the receive shards run on the
// runtime's lanes (when it has any) and the other tasks it spawns (session writers) on its
// workers.
Status<std::string> run_engine(config::ServerConfig config, Runtime& runtime) {
  receiver::RunOptions options;
  options.tasks = runtime.executor();
  for (unsigned i = 0; i < runtime.lane_count(); ++i) options.shard_executors.push_back(runtime.lane_executor(i));
  options.front_ends = front_ends(config, runtime);
  options.warm_heaps = true;
  // SIGINT or SIGTERM: stop receiving, hand every session's buffer to its output, let the
  // writers finish their files, exit 0. A second signal ends the program at once.
  options.stop = std::make_shared<receiver::StopSignal>();
  startup::install_stop_handler([stop = options.stop](int signo) {
    LOG_INFO(receiver::kLogTarget, "Stop requested, flushing every session (a second signal ends the server at once)",
             {{"signal", log::display(startup::signal_name(signo))}});
    stop->request_stop();
  });
  auto error = runtime.block_on(engine_error(std::move(config), std::move(options)));
  if (error) return Err(std::move(*error));
  return Ok{};
}

}  // namespace corvane::server
