#include "server/frontends/prometheus_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "common/http/connection_cap.hpp"
#include "common/log.hpp"
#include "server/frontends/prometheus.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::metrics {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> prometheus_connection(tcp::socket socket, std::shared_ptr<receiver::ServerMetricsState> state,
                                            http::HeadLimits limits, http::ConnectionCap::Slot slot) {
  (void)slot;  // held for the connection's life
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::HeadParser parser;
  // Whatever the peer asked, or nothing before it closed its side, the answer is the same.
  // A peer still silent at the time bound is closed unanswered (the reader closed the
  // socket), as is a broken one.
  const http::HeadStatus got = co_await http::read_request_head(stream, buffer, parser, limits);
  if (got == http::HeadStatus::ReadError || got == http::HeadStatus::TimedOut) co_return;

  const std::string response = prometheus_response(render_prometheus(state->counters(), program_build_labels()));
  boost::system::error_code ec;
  stream.expires_after(frontends::kWriteTimeout);  // a scraper that never reads does not hold the task
  co_await asio::async_write(stream, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    LOG_DEBUG(kLogTarget, "Prometheus response write failed", {{"error", ec.message()}});
    co_return;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace

asio::awaitable<void> serve_prometheus(std::shared_ptr<receiver::ServerMetricsState> state, uint16_t port,
                                       PrometheusOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.bind_address, ec);
  tcp::acceptor acceptor(executor);
  if (!ec) http::open_listener(acceptor, tcp::endpoint(address, port), ec);
  if (ec) {
    LOG_ERROR(kLogTarget, fmt::format("Failed to bind Prometheus on port {}: {}", port, ec.message()));
    co_return;
  }
  LOG_INFO(kLogTarget, fmt::format("Prometheus metrics available at http://0.0.0.0:{}/metrics", port));
  if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

  http::ConnectionCap cap(options.max_connections, options.max_connections_per_address);
  co_await http::accept_connections(acceptor, cap, [&](tcp::socket socket, http::ConnectionCap::Slot slot) {
    return prometheus_connection(std::move(socket), state, options.limits, std::move(slot));
  });
}

}  // namespace corvane::metrics
