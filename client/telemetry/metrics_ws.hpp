#pragma once
// The client's metrics feed: a WebSocket endpoint on 0.0.0.0:`websocket_port` that pushes
// one JSON text of the live metrics state to every connected client every interval. It only
// reads the shared metrics state (under its read lock, for a copy) and never touches a path,
// a channel of the data path or the dispatch thread. Each client has a bounded queue: one
// that reads slowly loses its oldest texts, one that stops reading is disconnected, and the
// number of connections is capped, so no peer can grow the client's memory.

#include <utility>  // before the Asio headers

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/shared/metrics_state.hpp"
#include "common/http/request_head.hpp"
#include "common/http/ws_feed.hpp"

namespace corvane::metrics_ws {

inline constexpr const char* kLogTarget = "corvane_client::metrics_ws";

struct FeedOptions {
  // The feed's readers run on the unit or its local network, often all from one address:
  // an address gets no smaller share than the whole.
  http::FeedLimits feed{.max_clients = 256,
                        .max_clients_per_address = 256,
                        .queue_depth = 4,
                        .stall_timeout = std::chrono::seconds(20)};
  http::HeadLimits head;
  std::size_t max_connections = 256;  // handshaking and subscribed together
  std::size_t max_connections_per_address = 256;
  std::function<void(uint16_t)> on_listening;  // the bound port, once accepting (tests)
};

// Binds the listener, starts the publisher and accepts for the rest of the runtime's life;
// ends early only when the bind fails (ERROR logged). An interval of 0 is taken as 1 ms.
boost::asio::awaitable<void> run_server(std::shared_ptr<controller::SharedMetricsState> state, uint16_t websocket_port,
                                        uint64_t websocket_interval_ms, FeedOptions options = {});

// Every `interval_ms` (the first tick at once, missed ticks back to back): copies the state
// under its read lock, serialises the copy and offers the one text to every client.
boost::asio::awaitable<void> publish_metrics(std::shared_ptr<controller::SharedMetricsState> state,
                                             std::shared_ptr<http::FeedBroadcaster> clients, uint64_t interval_ms);

}  // namespace corvane::metrics_ws
