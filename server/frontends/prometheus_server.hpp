#pragma once
// The Prometheus listener: on 0.0.0.0:`prometheus_port`, every connection gets the same
// answer, the text exposition of the counters the engine last published. The request head
// is read whole (within its bounds) before the answer goes out, so that closing the
// connection never resets a scraper that is still sending; a peer that sends nothing gets
// the answer once it closes its side, and is closed unanswered at the time bound.

#include <utility>  // before the Asio headers

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "server/frontends/listener.hpp"
#include "server/reports/metrics_state.hpp"

namespace corvane::metrics {

struct PrometheusOptions : frontends::ListenerOptions {
  std::string bind_address = "0.0.0.0";
};

// Runs until the bind fails (logged); the connections run on the caller's executor.
boost::asio::awaitable<void> serve_prometheus(std::shared_ptr<receiver::ServerMetricsState> state, uint16_t port,
                                              PrometheusOptions options = {});

}  // namespace corvane::metrics
