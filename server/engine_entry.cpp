#include "server/engine_entry.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/engine/receiver_run.hpp"
#include "server/frontends/dashboard.hpp"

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

}  // namespace

// The engine's loop runs on the calling (main) thread; the tasks it spawns (receive shards,
// session writers) run on the runtime's workers.
Status<std::string> run_engine(config::ServerConfig config, Runtime& runtime) {
  receiver::RunOptions options;
  options.tasks = runtime.executor();
  if (config.metrics.enabled) {
    options.start_front_ends = [ex = runtime.executor(), m = config.metrics](
                                   const std::shared_ptr<receiver::ServerMetricsState>& state) {
      boost::asio::co_spawn(ex, metrics::serve_dashboard(state, m.websocket_interval_ms, m.websocket_port),
                            boost::asio::detached);
    };
  }
  auto error = runtime.block_on(engine_error(std::move(config), std::move(options)));
  if (error) return Err(std::move(*error));
  return Ok{};
}

}  // namespace corvane::server
