#pragma once
// The receive engine of corvane-server: start-up (listen address, inbound packet channel,
// UDP receive shards, authentication settings, admin command channel, 50 ms tick) and the
// the metrics and administration front ends (through RunOptions), and the
// main loop, which takes datagrams, administration commands and ticks in that priority,
// hands each datagram to receiver::handle_datagram and runs the periodic pass after every
// datagram and tick. When no packet source is left it flushes every session into its
// output, waits for the session writers to finish and returns.

#include <utility>  // before the Asio headers

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/config/server_config.hpp"
#include "common/result.hpp"
#include "server/engine/admin_command.hpp"
#include "server/engine/engine_settings.hpp"
#include "server/reports/metrics_state.hpp"
#include "server/ingress/udp_shards.hpp"

namespace corvane::receiver {

struct FrontEnds {
  // Metrics enabled: the Prometheus and dashboard listeners, reading `metrics`.
  std::function<void(const std::shared_ptr<ServerMetricsState>& metrics)> start_metrics;
  // Administration enabled and the token file gave a token: the loopback API, sending its
  // commands on `commands`.
  std::function<void(std::string token, async::Sender<AdminCommand> commands)> start_admin;
};

struct RunOptions {
  // Where the receive tasks and session writers run; the engine's own executor when empty.
  std::optional<boost::asio::any_io_executor> tasks;
  // Where the UDP receive shards run instead, one executor each (shard i on entry i modulo
  // the count): a thread of its own per shard, so that a shard's wake-up is its own epoll
  // wait returning. On `tasks` when empty.
  std::vector<boost::asio::any_io_executor> shard_executors;
  // Ends the engine on request: the shards stop receiving, the datagrams already queued are
  // handled, and every session is flushed. The program fires it on SIGINT and SIGTERM.
  std::shared_ptr<StopSignal> stop;
  // The figures the engine publishes for the front ends, which read them from their own
  // threads; the engine makes its own when none is given.
  std::shared_ptr<ServerMetricsState> metrics;
  // The front ends, which live above the engine: started at their place in the start-up
  // when the configuration enables them, and detached from then on.
  FrontEnds front_ends;
  // Touch the receive path's working memory on the engine's thread and on each shard's
  // executor before the shards open (the program sets it, after keeping the heap from
  // trimming; tests leave it off).
  bool warm_heaps = false;
};

// Runs the engine until no packet source is left. The error is a start-up failure's text.
boost::asio::awaitable<Status<std::string>> run(config::ServerConfig config);
boost::asio::awaitable<Status<std::string>> run(config::ServerConfig config, RunOptions options);

}  // namespace corvane::receiver
