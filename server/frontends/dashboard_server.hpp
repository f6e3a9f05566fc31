#pragma once
// The dashboard front end of corvane-server on one TCP port: the page at "/" and
// "/index.html", the session list at "/sessions", and a WebSocket feed (any path) that
// pushes the engine's published snapshot to every browser each interval. It reads only the
// published snapshot; the engine never waits for it.

#include <utility>  // before the Asio headers

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/request_head.hpp"
#include "common/http/ws_feed.hpp"
#include "server/frontends/dashboard_routes.hpp"
#include "server/reports/metrics_state.hpp"

namespace corvane::metrics {

inline constexpr std::string_view kDashboardLogTarget = "corvane_server::metrics";

// What one client address may hold of the dashboard's 1024 connections: its share of the
// feed (http::kFeedClientsPerAddress, 32 WebSocket clients) and as many again for the same
// host's page loads and session-list requests, which a browser makes over up to six
// connections at a time per server. A host that takes them all leaves 15/16 of the
// connections to everyone else.
inline constexpr std::size_t kDashboardConnectionsPerAddress = 64;

struct DashboardLimits {
  http::HeadLimits head;
  http::FeedLimits feed;                // its `max_clients` caps the WebSocket clients
  std::size_t max_connections = 1024;   // open TCP connections, WebSocket clients included
  std::size_t max_connections_per_address = kDashboardConnectionsPerAddress;
};

// The listener task: binds 0.0.0.0:`port`, starts the snapshot ticker and serves
// connections for ever; ends only when the bind fails (logged). An interval of 0 is raised
// to 1 ms with a warning.
boost::asio::awaitable<void> serve_dashboard(std::shared_ptr<receiver::ServerMetricsState> snapshot,
                                             uint64_t websocket_interval_ms, uint16_t websocket_port,
                                             DashboardLimits limits = {});

// Serialises the published snapshot once and offers the text to every client, each
// `period_ms`; never ends.
boost::asio::awaitable<void> snapshot_ticker(std::shared_ptr<receiver::ServerMetricsState> snapshot,
                                             std::shared_ptr<http::FeedBroadcaster> clients, uint64_t period_ms);

}  // namespace corvane::metrics
